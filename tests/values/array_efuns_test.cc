// The array efun bodies: allocate, explode, implode, member_array, the
// callback efuns with a C++ function standing in for Vesk code (including
// callbacks that destruct objects or raise errors), to_array and the
// inventory lists. The fixture checks that nothing leaks.
#include "values/array_efuns.h"

#include <climits>
#include <string>
#include <vector>

#include "../support/value_helpers.h"
#include "interpreter/errors.h"
#include "interpreter/registers.h"
#include "text/regexp.h"

using namespace value_helpers;

namespace {

// Names handed out by named() are owned here, one reference each, so a test can drop its callbacks
// without releasing anything. The object and the extra arguments stay the caller's.
class ArrayEfuns : public ArrayFixture {
 protected:
  // A callback that names `function` in `ob`, with extra arguments.
  callback named(const char* function, object* ob, svalue* extra = nullptr, int num_extra = 0) {
    // The callback gets a plain copy of this value and takes no reference of its own. The
    // reference in `names` keeps the string alive until TearDown, and the string itself does not
    // move when the vector grows.
    names.push_back(shared(function));
    callback cb;
    cb.function = names.back();
    cb.ob = ob;
    // Only the pointer is kept, so the caller's array of extra arguments has to outlive the
    // callback. Whatever references it holds are still the caller's to release.
    cb.extra = extra;
    cb.num_extra = num_extra;
    return cb;
  }
  void TearDown() override {
    // The names go back before the base class tears down, so that they do not count as leaked
    // strings.
    for (svalue& v : names) release_value(&v);
    names.clear();
    ArrayFixture::TearDown();
  }
  std::vector<svalue> names;
};

std::string function_name(const callback* cb) { return cb->function.u.string; }

TEST_F(ArrayEfuns, Allocate) {
  array* a = efun_allocate(4);
  EXPECT_EQ(show(a), "({ 0, 0, 0, 0 })");
  EXPECT_EQ(efun_sizeof_array(a), 4);
  release_array(a);
  array* e = efun_allocate(0);
  // An empty result is the shared null_array rather than a new block. It is released like any
  // other array, which keeps its reference count balanced.
  EXPECT_EQ(e, &null_array);
  EXPECT_EQ(efun_sizeof_array(e), 0);
  release_array(e);
  // The largest size is 3000, so 3001 is the first one refused. The size is printed signed, as the
  // -5 below shows.
  EXPECT_EQ(error_of([] { efun_allocate(3001); }), "Illegal array size: 3001.\n");
  EXPECT_EQ(error_of([] { efun_allocate(-5); }), "Illegal array size: -5.\n");
}

TEST_F(ArrayEfuns, Explode) {
  struct Case {
    const char* str;
    const char* del;
    const char* want;
  };
  // Every delimiter found separates two parts, so leading, trailing and adjacent ones give empty
  // parts. An empty delimiter splits into characters, which is why "" gives one empty part by ","
  // but no parts by "". Matches do not overlap: "aaa" by "aa" matches at 0, the search goes on at
  // 2, and "a" is left.
  const Case cases[] = {
      {"a,b,", ",", "({ \"a\", \"b\", \"\" })"},
      {"abc", "", "({ \"a\", \"b\", \"c\" })"},
      {",a,,b", ",", "({ \"\", \"a\", \"\", \"b\" })"},
      {"", ",", "({ \"\" })"},
      {"", "", "({})"},
      {"no delimiter", ",", "({ \"no delimiter\" })"},
      {"aaa", "aa", "({ \"\", \"a\" })"},
      {"x::y::", "::", "({ \"x\", \"y\", \"\" })"},
      {",", ",", "({ \"\", \"\" })"},
  };
  for (const Case& c : cases) {
    array* a = efun_explode(c.str, c.del);
    EXPECT_EQ(show(a), c.want) << '"' << c.str << "\" by \"" << c.del << '"';
    for (uint32_t i = 0; i < a->size; i++) EXPECT_EQ(a->item[i].x, STRING_MALLOCED) << "parts are new strings";
    release_array(a);
  }
  // n delimiters make n + 1 parts, so 3000 commas ask for 3001 elements, one over the limit.
  std::string commas(3000, ',');
  EXPECT_EQ(error_of([&] { efun_explode(commas, ","); }), "Illegal array size: 3001.\n");
  // The message names the full number of parts, 5001 here, so the count must not stop once it
  // passes the limit.
  EXPECT_EQ(error_of([&] { efun_explode(std::string(5000, ','), ","); }), "Illegal array size: 5001.\n");
  // 2999 commas give exactly 3000 parts, the largest result that is allowed.
  array* most = efun_explode(std::string(2999, ','), ",");
  EXPECT_EQ(most->size, 3000u);
  release_array(most);
  // With an empty delimiter there is no extra last part: 3001 characters make 3001 elements.
  EXPECT_EQ(error_of([&] { efun_explode(std::string(3001, 'x'), ""); }), "Illegal array size: 3001.\n");
}

// Texts of every mix of delimiters, empty parts and parts longer than the
// short copies, exploded by one character and by a longer delimiter, give
// the parts a plain left-to-right search gives; imploding them with the
// same delimiter gives the text back.
TEST_F(ArrayEfuns, ExplodeAndImplodeAgreeWithPlainSplitting) {
  // The reference splitter: it cuts at each hit, goes on right after it and adds the rest at the
  // end, so it returns at least one part. `del` must not be empty, because `start` would then stay
  // in place and the loop would not end.
  auto split = [](const std::string& text, const std::string& del) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (size_t at = text.find(del); at != std::string::npos; at = text.find(del, start)) {
      parts.push_back(text.substr(start, at - start));
      start = at + del.size();
    }
    parts.push_back(text.substr(start));
    return parts;
  };
  // The lengths are 0, 1, 2, 3, 4, 7, 9, 17 and 40, so that copies of different sizes are made.
  // Nine by nine pieces in four layouts make 324 texts, each tried with four delimiters.
  const std::string pieces[] = {"", "a", "bc", "def", "ghij", "klmnopq", "rstuvwxyz", "0123456789abcdefg",
                                std::string(40, 'L')};
  std::vector<std::string> texts;
  for (const std::string& a : pieces)
    for (const std::string& b : pieces) {
      texts.push_back(a + " " + b);
      // This layout puts single blanks at both ends and a double one in the middle. With a = "a"
      // and b = "bc", exploding by " " gives "", "a", "", "bc", "", while the two-blank delimiter
      // gives " a" and "bc ".
      texts.push_back(" " + a + "  " + b + " ");
      texts.push_back(a + b);
      // Exploding this by ":" meets the double colon as two delimiters with an empty part between
      // them; by "::" it is one, and the last colon stays in the text.
      texts.push_back(a + "::" + b + ":");
    }
  const char* delimiters[] = {" ", ":", "::", "  "};
  for (const std::string& text : texts) {
    for (const char* del : delimiters) {
      std::vector<std::string> want = split(text, del);
      array* a = efun_explode(text, del);
      // This has to be an ASSERT: the loop below indexes `want` by the array's size and would run
      // past its end if the sizes differed.
      ASSERT_EQ(a->size, want.size()) << '"' << text << "\" by \"" << del << '"';
      for (uint32_t i = 0; i < a->size; i++) {
        ASSERT_EQ(a->item[i].type, T_STRING);
        EXPECT_EQ(a->item[i].x, STRING_MALLOCED);
        // The stored length is checked apart from the characters, because the comparison below
        // reads only up to the terminating zero and would miss a wrong length.
        EXPECT_EQ(malloced_string_length(a->item[i].u.string), want[i].size());
        EXPECT_EQ(std::string(a->item[i].u.string), want[i]) << '"' << text << "\" by \"" << del << "\" part " << i;
      }
      svalue joined;
      efun_implode(a, del, &joined);
      EXPECT_EQ(joined.x, STRING_MALLOCED);
      EXPECT_EQ(malloced_string_length(joined.u.string), text.size());
      EXPECT_EQ(std::string(joined.u.string), text);
      release_value(&joined);
      release_array(a);
    }
  }
}

TEST_F(ArrayEfuns, Implode) {
  struct Case {
    // The list's elements live as long as the `cases` array only because the structs are
    // initialized in place. Copying a Case somewhere that outlives `cases` would leave its list
    // dangling.
    std::initializer_list<svalue> elements;
    const char* del;
    const char* want;
  };
  // Elements that are not strings are left out together with their delimiter, so "a", 1, "b" by
  // "-" gives "a-b" and not "a--b". Empty strings do count: two of them by "ab" give "ab". With no
  // strings at all the result is an empty string, not 0.
  const Case cases[] = {
      {{shared("a"), num(1), shared("b")}, "-", "\"a-b\""},
      {{}, "-", "\"\""},
      {{num(1), num(2)}, ", ", "\"\""},
      {{malloced("only")}, "+", "\"only\""},
      {{shared("x"), malloced("y"), shared("z")}, "", "\"xyz\""},
      {{shared(""), shared("")}, "ab", "\"ab\""},
      {{shared("a"), borrowed("bcd"), malloced(""), num(7), malloced("0123456789abcdefghij")}, ",",
       "\"a,bcd,,0123456789abcdefghij\""},
      {{num(1), shared("x"), num(2)}, ",", "\"x\""},
  };
  for (const Case& c : cases) {
    // make_array takes over the references held by the elements, so releasing the array also
    // releases the case's strings. Each case can therefore be used only once.
    array* a = make_array(c.elements);
    svalue result;
    efun_implode(a, c.del, &result);
    EXPECT_EQ(show(result), c.want);
    EXPECT_EQ(result.x, STRING_MALLOCED);
    release_value(&result);
    release_array(a);
  }
}

TEST_F(ArrayEfuns, MemberArrayInArrays) {
  object* ob = new_fake_object("thing");
  array* inner = numbers({1});
  svalue f = num(0);
  put_float(&f, 1.5);
  svalue f_other = num(0);
  put_float(&f_other, 2.5);
  // object_value adds a reference to the object, whereas array_value passes on the one it is
  // given. That difference decides what has to be released at the end.
  array* a = make_array({num(5), malloced("text"), object_value(ob), array_value(inner), f, num(0)});
  // `inner` is held twice, by `a` and by `inner_value` below, but was created with one reference.
  // Without this second one, the two releases at the end would free it too early.
  add_array_ref(inner);
  struct Case {
    svalue x;
    int32_t want;
    const char* what;
  };
  svalue ob_value = object_value(ob);
  svalue inner_value = array_value(inner);
  svalue other_array = array_value(numbers({1}));
  // Strings match by content whether shared or malloced; objects and arrays match only if they are
  // the same one. `other_array` also holds just a 1 and still is not found.
  const Case cases[] = {
      {num(5), 0, "number"},
      {num(6), -1, "absent number"},
      {shared("text"), 1, "string by content"},
      {malloced("text"), 1, "string by content, other kind"},
      {shared("tex"), -1, "other text"},
      {ob_value, 2, "object by identity"},
      {inner_value, 3, "array by identity"},
      {other_array, -1, "an equal but different array"},
      {f, 4, "float by payload and exponent"},
      {f_other, -1, "other float"},
      {num(0), 5, "zero"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(member_array_in_array(&c.x, a), c.want) << c.what;
    // `container` borrows the test's reference to `a` and is not released. Both entry points must
    // give the same index.
    svalue container = array_value(a);
    EXPECT_EQ(efun_member_array(&c.x, &container), c.want) << c.what;
  }
  // The table is const, but its values own references: the strings, one to `ob`, one to `inner`
  // and the only one to `other_array`.
  for (const Case& c : cases) release_value(const_cast<svalue*>(&c.x));
  release_array(a);  // the cases released the test's own reference to inner
  EXPECT_EQ(ob->ref, 1u);
  delete_fake_object(ob);
}

TEST_F(ArrayEfuns, MemberArrayFindsADestructedObjectAsZeroAndReplacesIt) {
  object* gone = new_fake_object("gone");
  array* a = make_array({num(3), object_value(gone)});
  destruct_fake(gone);
  svalue one = num(3);
  EXPECT_EQ(member_array_in_array(&one, a), 0);
  EXPECT_EQ(show(a), "({ 3, DESTRUCTED(gone) })") << "other searches leave it";
  // A search for 0 treats the destructed object as a match, and on the way writes a real 0 into
  // the slot of the array being searched.
  svalue zero = num(0);
  EXPECT_EQ(member_array_in_array(&zero, a), 1);
  EXPECT_EQ(show(a), "({ 3, 0 })");
  // The count is back to 1 while the array still exists, so it was the replacement of the slot
  // that gave up the array's reference.
  EXPECT_EQ(gone->ref, 1u);
  release_array(a);
  delete_fake_object(gone);
}

TEST_F(ArrayEfuns, MemberArrayErrorsAndStrings) {
  array* a = numbers({1});
  svalue container = array_value(a);
  svalue target = num(1);
  svalue reference;
  reference.type = T_LVALUE;
  reference.x = 0;
  reference.u.lvalue = &target;
  EXPECT_EQ(error_of([&] { efun_member_array(&reference, &container); }), "Reference passed to member_array()\n");
  // The number in this message is the value's type code, hence 0 here and 11 for the character
  // lvalue below.
  svalue invalid = const_invalid;
  EXPECT_EQ(error_of([&] { efun_member_array(&invalid, &container); }), "Bad type to member_array(): 0\n");
  svalue char_lvalue = num(0);
  char_lvalue.type = T_CHAR_LVALUE;
  EXPECT_EQ(error_of([&] { efun_member_array(&char_lvalue, &container); }), "Bad type to member_array(): 11\n");
  // member (array, x) searches the same way and names itself.
  EXPECT_EQ(error_of([&] { member_array_in_array(&reference, a, "member"); }), "Reference passed to member()\n");
  // The third argument is the name the errors use, so one search serves two efuns.
  EXPECT_EQ(error_of([&] { member_array_in_array(&invalid, a, "member"); }), "Bad type to member(): 0\n");
  release_array(a);

  struct Case {
    int32_t code;
    int32_t want;
  };
  // The code is compared as a whole number, not cut down to a byte: 'b' + 256 is 354 and finds
  // nothing. Bytes count as unsigned here, so 0xe9 is found at index 3 although a signed char
  // would hold -23. The terminating zero is not part of the text, so 0 gives -1.
  const Case cases[] = {{'a', 0}, {'c', 2}, {'z', -1}, {'b' + 256, -1}, {0, -1}, {-1, -1}, {0xe9, 3}};
  svalue text = malloced("abc\xe9");
  for (const Case& c : cases) {
    svalue x = num(c.code);
    EXPECT_EQ(efun_member_array(&x, &text), c.want) << c.code;
  }
  svalue not_a_number = shared("a");
  EXPECT_EQ(error_of([&] { efun_member_array(&not_a_number, &text); }), "Bad argument 1 to member_array()\n");
  // The last argument is the position that the error reports, since the searched value stands at a
  // different place in the two efuns.
  EXPECT_EQ(error_of([&] { member_array_in_string(&not_a_number, "abc", "member", 2); }),
            "Bad argument 2 to member()\n");
  release_value(&not_a_number);
  release_value(&text);
}

TEST_F(ArrayEfuns, FilterArrayKeepsWhatTheCallbackAccepts) {
  svalue extra[1] = {num(2)};
  callback cb = named("divides", self, extra, 1);
  std::vector<int> seen_args;
  // The function stays installed as long as this object lives. It gets the element first and the
  // extra arguments after it, writes its answer to `result`, and returns whether the function
  // exists.
  callback_installation install([&](callback* c, const svalue* args, int n, svalue* result) {
    EXPECT_EQ(function_name(c), "divides");
    EXPECT_EQ(c->ob, self);
    seen_args.push_back(n);
    // 7 rather than 1, to show that a number other than 0 is enough. With the divisor 2, the
    // element 3 leaves 1 and is dropped, while 4 leaves 0 and is kept.
    put_number(result, args[0].u.number % args[1].u.number == 0 ? 7 : 0);
    return true;
  });
  array* a = numbers({1, 2, 3, 4, 6});
  array* f = efun_filter_array(a, &cb);
  EXPECT_EQ(show(f), "({ 2, 4, 6 })");
  EXPECT_EQ(seen_args, std::vector<int>(5, 2)) << "the element and the extra argument";
  release_array(f);
  release_array(a);
}

TEST_F(ArrayEfuns, FilterArrayTreatsNonZeroResultsAsTrueAndMissingFunctionsAsZero) {
  callback cb = named("pick", self);
  int calls = 0;
  callback_installation install([&](callback*, const svalue* args, int, svalue* result) {
    calls++;
    // What a callback writes to `result` belongs to the efun from then on. The string returned for
    // element 1 has to be released after it is tested, or the fixture sees a leak.
    switch (args[0].u.number) {
      case 1:
        *result = shared("yes");
        return true;
      case 2:
        put_float(result, 0.0);  // a float is not the number 0
        return true;
      default:
        return false;  // no such function: counts as 0
    }
  });
  array* a = numbers({1, 2, 3});
  array* f = efun_filter_array(a, &cb);
  EXPECT_EQ(show(f), "({ 1, 2 })");
  EXPECT_EQ(calls, 3);
  release_array(f);
  release_array(a);
}

TEST_F(ArrayEfuns, CallbackEfunsStopOrComplainWhenObjectsAreDestructed) {
  object* other = new_fake_object("other");
  // The called object destructs itself in the second call.
  callback cb = named("f", other);
  int calls = 0;
  callback_installation install([&](callback* c, const svalue*, int, svalue* result) {
    // The first call succeeds, so the efun already holds a partial result when the object goes
    // away and must free it before raising the error.
    if (++calls == 2) destruct_fake(c->ob);
    put_number(result, 1);
    return true;
  });
  array* a = numbers({1, 2, 3, 4});
  EXPECT_EQ(error_of([&] { efun_filter_array(a, &cb); }), "object used by filter_array destructed");
  // Clearing the flags makes the fake object usable again for the next efun, and resetting `calls`
  // puts the destruction on the second call once more.
  other->flags = 0;
  calls = 0;
  EXPECT_EQ(error_of([&] { efun_map_array(a, &cb); }), "object used by map_array destructed");
  other->flags = 0;
  calls = 0;
  EXPECT_EQ(error_of([&] { efun_sort_array(a, &cb); }), "object used by sort_array destructed");
  other->flags = 0;

  // The calling object destructs itself: no more calls, the rest skipped
  // (filter) or left 0 (map).
  callback own = named("g", self);
  calls = 0;
  callback_installation install_own([&](callback*, const svalue* args, int, svalue* result) {
    // The second call destructs the caller and still returns a value. That value counts: filter
    // keeps element 2 and map stores 20, and only the elements after it go without a call.
    if (++calls == 2) destruct_fake(self);
    put_number(result, args[0].u.number * 10);
    return true;
  });
  array* f = efun_filter_array(a, &own);
  EXPECT_EQ(show(f), "({ 1, 2 })");
  EXPECT_EQ(calls, 2);
  release_array(f);
  // `self` must be alive again before map_array starts, otherwise the run would not begin as the
  // filter run did. The same is done after the map for the fixture's sake.
  self->flags = 0;
  calls = 0;
  array* m = efun_map_array(a, &own);
  EXPECT_EQ(show(m), "({ 10, 20, 0, 0 })");
  release_array(m);
  self->flags = 0;

  release_array(a);
  // The callback itself holds no reference to `other`, so a count above 1 here would mean that one
  // of the three failed efuns kept one.
  EXPECT_EQ(other->ref, 1u);
  delete_fake_object(other);
}

TEST_F(ArrayEfuns, ErrorsInsideCallbacksLeakNothing) {
  callback cb = named("f", self);
  int calls = 0;
  callback_installation install([&](callback*, const svalue* args, int n, svalue* result) {
    // Raising in the third call means that two results have been received by then, so there is
    // unfinished work to clean up.
    if (++calls == 3) raise_runtime_error("callback failed\n");
    // Two arguments mean a comparison for sort_array. The other efuns pass one argument or none
    // and get a malloced string, which would leak if a result were dropped on the way out.
    if (n == 2) {
      put_number(result, args[0].u.number - args[1].u.number);
    } else {
      *result = malloced("a result");
    }
    return true;
  });
  array* a = make_array({shared("s1"), shared("s2"), shared("s3"), shared("s4")});
  array* objects = make_array({object_value(self), object_value(self), object_value(self)});
  // The loop works because the three efuns have the same signature; one with another signature
  // needs its own check.
  for (auto* efun : {efun_filter_array, efun_map_array, efun_sort_array}) {
    calls = 0;
    EXPECT_EQ(error_of([&] { efun(a, &cb); }), "callback failed\n");
  }
  for (auto* efun : {efun_filter_objects, efun_map_objects}) {
    calls = 0;
    EXPECT_EQ(error_of([&] { efun(objects, &cb); }), "callback failed\n");
    // These two efuns point the callback at each element's object in turn, so `ob` has to be put
    // back on the error path as well as on the normal one.
    EXPECT_EQ(cb.ob, self) << "the callback's object is restored";
  }
  calls = 0;
  svalue skip = num(0);
  EXPECT_EQ(error_of([&] { efun_unique_array(objects, &cb.function, &skip); }), "callback failed\n");
  EXPECT_EQ(show(a), "({ \"s1\", \"s2\", \"s3\", \"s4\" })");
  // One reference per string means that the partial results of filter_array and the copy made by
  // sort_array are gone.
  for (uint32_t i = 0; i < a->size; i++) EXPECT_EQ(string_refs(a->item[i].u.string), 1u);
  release_array(a);
  release_array(objects);
}

TEST_F(ArrayEfuns, MapArrayCollectsResults) {
  svalue extra[2] = {num(100), shared("unused")};
  callback cb = named("add", self, extra, 2);
  callback_installation install([&](callback*, const svalue* args, int n, svalue* result) {
    // One element plus two extra arguments. The string among them is there to show that extras
    // holding a reference are passed along.
    EXPECT_EQ(n, 3);
    if (args[0].u.number == 2) return false;  // no call happened: 0
    put_number(result, args[0].u.number + args[1].u.number);
    return true;
  });
  array* a = numbers({1, 2, 3});
  array* m = efun_map_array(a, &cb);
  EXPECT_EQ(show(m), "({ 101, 0, 103 })");
  release_array(m);
  release_array(a);
  // map_array only borrows the extra arguments, so the string is still the test's to release.
  release_value(&extra[1]);
}

TEST_F(ArrayEfuns, SortArrayIsStableAndLeavesItsArgument) {
  // Pairs ({ key, tag }) compared by key only.
  auto pair = [](int32_t key, const char* tag) { return array_value(make_array({num(key), shared(tag)})); };
  array* a = make_array({pair(1, "a"), pair(0, "b"), pair(1, "c"), pair(0, "d"), pair(2, "e"), pair(0, "f"),
                         pair(1, "g")});
  callback cb = named("compare", self);
  callback_installation install([&](callback*, const svalue* args, int n, svalue* result) {
    EXPECT_EQ(n, 2);
    // Equal keys give 0, which keeps the left one first. That is what makes the sort stable.
    put_number(result, args[0].u.vec->item[0].u.number - args[1].u.vec->item[0].u.number);
    return true;
  });
  array* s = efun_sort_array(a, &cb);
  std::string order;
  for (uint32_t i = 0; i < s->size; i++) order += s->item[i].u.vec->item[1].u.string;
  // Key 0 comes first with b, d, f, then key 1 with a, c, g, then key 2 with e. Within a key the
  // tags keep the order they had in `a`.
  EXPECT_EQ(order, "bdfacge");
  std::string before;
  for (uint32_t i = 0; i < a->size; i++) before += a->item[i].u.vec->item[1].u.string;
  EXPECT_EQ(before, "abcdefg");
  // The elements are not copied: each pair is held once by `a` and once by `s`.
  for (uint32_t i = 0; i < a->size; i++) EXPECT_EQ(a->item[i].u.vec->ref, 2u) << "shared by both arrays";
  release_array(s);
  release_array(a);
}

TEST_F(ArrayEfuns, SortArrayComparisonRule) {
  struct Case {
    std::function<void(svalue*)> answer;
    bool exists;
    const char* want;
    const char* what;
  };
  // The right element goes first for a positive number or for something that is not a number;
  // otherwise the left one does. An answer that is the same each time thus reverses the array or
  // leaves it as it is. INT_MIN has no positive counterpart in int, so a sort that negated the
  // answer would fail that case.
  const Case cases[] = {
      {[](svalue* r) { put_number(r, 1); }, true, "({ 5, 4, 3, 2, 1 })", "positive: right first"},
      {[](svalue* r) { put_number(r, 0); }, true, "({ 1, 2, 3, 4, 5 })", "zero: left first"},
      {[](svalue* r) { put_number(r, INT_MIN); }, true, "({ 1, 2, 3, 4, 5 })", "negative: left first"},
      {[](svalue* r) { *r = shared("x"); }, true, "({ 5, 4, 3, 2, 1 })", "not a number: right first"},
      {[](svalue* r) { put_number(r, 0); }, false, "({ 1, 2, 3, 4, 5 })", "no function: left first"},
  };
  array* a = numbers({1, 2, 3, 4, 5});
  callback cb = named("cmp", self);
  for (const Case& c : cases) {
    // Installed anew in each round, because the function refers to the loop's `c`; it is removed
    // at the end of the round, before `c` is gone.
    callback_installation install([&](callback*, const svalue*, int, svalue* result) {
      c.answer(result);
      return c.exists;
    });
    array* s = efun_sort_array(a, &cb);
    EXPECT_EQ(show(s), c.want) << c.what;
    release_array(s);
  }
  // An empty array needs no comparison and comes back as null_array itself.
  array* e = efun_sort_array(&null_array, &cb);
  EXPECT_EQ(e, &null_array);
  release_array(e);
  release_array(a);
}

TEST_F(ArrayEfuns, SortArrayReplacesDestructedObjectsInItsCopy) {
  object* gone = new_fake_object("gone");
  array* a = make_array({num(3), object_value(gone), num(-1)});
  destruct_fake(gone);
  callback cb = named("cmp", self);
  callback_installation install([&](callback*, const svalue* args, int, svalue* result) {
    // The destructed object is already 0 when the first comparison runs, so the callback does not
    // get to see it.
    EXPECT_EQ(args[0].type, T_NUMBER);
    EXPECT_EQ(args[1].type, T_NUMBER);
    put_number(result, args[0].u.number > args[1].u.number);
    return true;
  });
  array* s = efun_sort_array(a, &cb);
  EXPECT_EQ(show(s), "({ -1, 0, 3 })");
  // Only the copy is changed. The argument still holds the destructed object and its reference
  // until it is released.
  EXPECT_EQ(show(a), "({ 3, DESTRUCTED(gone), -1 })");
  release_array(s);
  release_array(a);
  EXPECT_EQ(gone->ref, 1u);
  delete_fake_object(gone);
}

TEST_F(ArrayEfuns, UniqueArrayGroupsByResultAndDropsTheSkipValue) {
  object* a = new_fake_object("a");
  object* b = new_fake_object("b");
  object* c = new_fake_object("c");
  object* d = new_fake_object("d");
  object* e = new_fake_object("e");
  array* arr = make_array({object_value(a), num(5), object_value(b), object_value(c), object_value(d),
                           shared("not an object"), object_value(e)});
  svalue fun = shared("kind");
  callback_installation install([&](callback* cb, const svalue*, int n, svalue* result) {
    EXPECT_EQ(n, 0);
    EXPECT_EQ(function_name(cb), "kind");
    std::string name = cb->ob->name;
    // The results for a and c are separate malloced strings and the one for e is shared, yet all
    // three form one group: results are compared by content, not by pointer.
    if (name == "a" || name == "c") *result = malloced("small");
    if (name == "b") *result = shared("big");
    if (name == "d") *result = shared("skip me");
    if (name == "e") *result = shared("small");
    return true;
  });
  // The skip value is malloced while d returns a shared string, so leaving d out also depends on
  // comparing content.
  svalue skip = malloced("skip me");
  array* u = efun_unique_array(arr, &fun, &skip);
  // Groups stand in the order in which their result first appeared, and objects within a group in
  // array order: "small" is met first at a, then "big" at b. The number and the plain string
  // appear in no group.
  EXPECT_EQ(show(u), "({ ({ OBJ(a), OBJ(c), OBJ(e) }), ({ OBJ(b) }) })");
  release_array(u);

  // With the default skip value 0, a missing function leaves everyone out.
  callback_installation none([&](callback*, const svalue*, int, svalue*) { return false; });
  svalue zero = num(0);
  // No function means that the result counts as 0, which equals the skip value, so no group is
  // left.
  array* v = efun_unique_array(arr, &fun, &zero);
  EXPECT_EQ(show(v), "({})");
  release_array(v);

  release_value(&skip);
  release_value(&fun);
  release_array(arr);
  for (object* o : {a, b, c, d, e}) {
    EXPECT_EQ(o->ref, 1u) << o->name;
    delete_fake_object(o);
  }
}

TEST_F(ArrayEfuns, FilterAndMapObjectsCallEachObject) {
  object* a = new_fake_object("a");
  object* b = new_fake_object("b");
  object* gone = new_fake_object("gone");
  object* (*saved)(const char*) = array_find_loaded_object;
  // The hook is a plain function pointer, so the lambda cannot capture `b`. It reaches the object
  // through this static variable, which is set afresh on each run.
  static object* loaded;
  loaded = b;
  array_find_loaded_object = [](const char* name) -> object* { return std::string(name) == "b" ? loaded : nullptr; };
  array* arr = make_array({object_value(a), shared("b"), num(3), object_value(gone), shared("nobody")});
  // Destructed only after the array has taken its reference, so that the array really holds a
  // destructed object.
  destruct_fake(gone);
  svalue extra[1] = {num(1)};
  callback cb = named("query", nullptr, extra, 1);
  std::vector<std::string> called;
  callback_installation install([&](callback* c, const svalue* args, int n, svalue* result) {
    EXPECT_EQ(n, 1);
    EXPECT_EQ(args[0].u.number, 1);
    called.push_back(c->ob->name);
    put_number(result, c->ob == b ? 0 : 42);
    return true;
  });
  array* f = efun_filter_objects(arr, &cb);
  // a answers 42 and is kept; b answers 0 and is dropped. The number, the destructed object and
  // the name that finds no object are dropped without a call.
  EXPECT_EQ(show(f), "({ OBJ(a) })");
  // Here the argument array itself is changed, unlike with sort_array, which replaces such objects
  // only in its copy.
  EXPECT_EQ(show(arr), "({ OBJ(a), \"b\", 3, 0, \"nobody\" })") << "the destructed object reads as 0";
  EXPECT_EQ(cb.ob, nullptr);
  release_array(f);
  array* m = efun_map_objects(arr, &cb);
  // The 0 in the second place is b's own answer; the three after it stand for elements that were
  // not called.
  EXPECT_EQ(show(m), "({ 42, 0, 0, 0, 0 })");
  release_array(m);
  EXPECT_EQ(called, (std::vector<std::string>{"a", "b", "a", "b"}));
  release_array(arr);
  // Without this, later tests would look names up through a hook whose object is deleted just
  // below.
  array_find_loaded_object = saved;
  for (object* o : {a, b, gone}) {
    EXPECT_EQ(o->ref, 1u) << o->name;
    delete_fake_object(o);
  }
}

TEST_F(ArrayEfuns, BuildCallbackFromEfunArguments) {
  object* target = new_fake_object("target");
  object* (*saved)(const char*) = array_find_or_load_object;
  static object* found;
  found = target;
  array_find_or_load_object = [](const char* name) -> object* {
    return std::string(name) == "obj/target" ? found : nullptr;
  };
  {
    // A name with no object: current_object, no extra arguments.
    svalue args[1] = {malloced("fun")};
    efun_callback cb;
    // The 2 is the position of args[0] in the efun call, used for error messages. The last
    // argument says whether an object may follow the function name.
    build_efun_callback(&cb, args, 1, "filter_array", 2, true);
    EXPECT_EQ(cb.cb.ob, self);
    // The name was passed as a malloced string and is stored as a shared one. The callback thus
    // has its own reference, and args[0] can be released while `cb` still exists.
    EXPECT_EQ(cb.cb.function.x, STRING_SHARED);
    EXPECT_STREQ(cb.cb.function.u.string, "fun");
    EXPECT_EQ(cb.cb.num_extra, 0);
    EXPECT_EQ(self->ref, 2u);
    release_value(&args[0]);
  }
  {
    // An object name, then extra arguments.
    svalue args[4] = {shared("fun"), shared("obj/target"), num(1), num(2)};
    efun_callback cb;
    build_efun_callback(&cb, args, 4, "map_array", 2, true);
    EXPECT_EQ(cb.cb.ob, target);
    // `extra` points into the arguments and is no copy, so they have to stay in place while the
    // callback is used. Name and object take two of the four, which leaves two extras.
    EXPECT_EQ(cb.cb.extra, args + 2);
    EXPECT_EQ(cb.cb.num_extra, 2);
    EXPECT_EQ(target->ref, 2u);
    for (svalue& v : args) release_value(&v);
  }
  // The callback's destructor has run at the end of the block and given back the reference to the
  // object.
  EXPECT_EQ(target->ref, 1u);
  {
    svalue args[2] = {shared("fun"), shared("obj/missing")};
    efun_callback cb;
    // The object is args[1], so with the name at position 2 it is reported as argument 3. The
    // destructor of `cb` must also cope with a build that failed halfway.
    EXPECT_EQ(error_of([&] { build_efun_callback(&cb, args, 2, "map_array", 2, true); }),
              "Bad argument 3 to map_array()\n");
    svalue number = num(1);
    EXPECT_EQ(error_of([&] { build_efun_callback(&cb, &number, 1, "sort_array", 2, true); }),
              "Bad argument 2 to sort_array()\n");
    for (svalue& v : args) release_value(&v);
  }
  {
    // filter_objects: a name and extra arguments, no object.
    svalue args[2] = {shared("fun"), num(9)};
    efun_callback cb;
    // With false, args[1] is already the first extra argument, so the 9 is not taken for an object
    // and two arguments leave one extra.
    build_efun_callback(&cb, args, 2, "filter_objects", 2, false);
    EXPECT_EQ(cb.cb.ob, nullptr);
    EXPECT_EQ(cb.cb.num_extra, 1);
    for (svalue& v : args) release_value(&v);
  }
  array_find_or_load_object = saved;
  delete_fake_object(target);
}

TEST_F(ArrayEfuns, ToArray) {
  svalue result;
  svalue ab = shared("ab");
  efun_to_array(&ab, &result);
  // The terminating zero is an element too, so the result has one more element than the text has
  // characters.
  EXPECT_EQ(show(result), "({ 97, 98, 0 })");
  release_value(&result);
  release_value(&ab);

  svalue high = malloced("\xff\x80");
  efun_to_array(&high, &result);
  EXPECT_EQ(show(result), "({ -1, -128, 0 })") << "signed 8-bit values";
  release_value(&result);
  release_value(&high);

  svalue empty = malloced("");
  efun_to_array(&empty, &result);
  EXPECT_EQ(show(result), "({ 0 })");
  release_value(&result);
  release_value(&empty);

  svalue symbol = shared("sym");
  // The symbol takes over the reference from shared() and is released as a symbol below.
  symbol.type = T_SYMBOL;
  symbol.x = 1;
  efun_to_array(&symbol, &result);
  EXPECT_EQ(show(result), "({ 115, 121, 109, 0 })");
  release_value(&result);
  release_value(&symbol);

  array* a = numbers({4});
  // `quoted` borrows the test's reference to `a` and is not released, and neither is `plain`
  // further down.
  svalue quoted = array_value(a);
  quoted.type = T_QUOTED_ARRAY;
  quoted.x = 2;
  efun_to_array(&quoted, &result);
  EXPECT_EQ(result.type, T_ARRAY);
  EXPECT_EQ(result.x, 0);
  // A quoted array only loses its quotes: the result is the same array with one more reference,
  // not a copy.
  EXPECT_EQ(result.u.vec, a);
  EXPECT_EQ(a->ref, 2u);
  release_value(&result);
  svalue plain = array_value(a);
  efun_to_array(&plain, &result);
  EXPECT_EQ(result.u.vec, a);
  release_value(&result);
  release_array(a);

  svalue number = num(3);
  EXPECT_EQ(error_of([&] { efun_to_array(&number, &result); }), "Bad argument 1 to to_array()\n");
}

// A full evaluation budget for the efuns that charge evaluation cost,
// restored afterwards.
struct eval_budget {
  // These are member initializers, so they save both counters before the constructor's body
  // overwrites them.
  int32_t saved_cost = eval_cost, saved_charged = charged_eval_cost;
  explicit eval_budget(int32_t budget) {
    // The counter grows from a negative start as work is charged, so a budget of 100000 starts at
    // -100000.
    eval_cost = -budget;
    charged_eval_cost = eval_cost;
  }
  ~eval_budget() {
    eval_cost = saved_cost;
    charged_eval_cost = saved_charged;
  }
};

// The value is released here, so it must not be read or released again by the caller.
std::string show_result(svalue* v) {
  std::string s = show(v);
  release_value(v);
  return s;
}

TEST_F(ArrayEfuns, RegexpKeepsTheMatchingStrings) {
  eval_budget budget(100000);
  array* words = make_array({shared("apple"), num(5), malloced("banana"), shared("cherry"), shared("an")});
  struct Case {
    const char* pattern;
    const char* want;
  };
  // The elements stay in array order, and the number is left out even by the empty pattern, which
  // matches every string. The word marks in the last pattern keep "an" and reject "banana".
  const Case cases[] = {
      {"an", "({ \"banana\", \"an\" })"},
      {"^[ab]", "({ \"apple\", \"banana\", \"an\" })"},
      {"rr", "({ \"cherry\" })"},
      {"x", "({})"},
      {"", "({ \"apple\", \"banana\", \"cherry\", \"an\" })"},
      {"\\<an\\>", "({ \"an\" })"},
  };
  for (const Case& c : cases) {
    svalue result;
    efun_regexp(words, c.pattern, &result);
    EXPECT_EQ(show_result(&result), c.want) << c.pattern;
  }
  // Shared strings are shared with the result, not copied.
  const char* cherry = words->item[3].u.string;
  uint32_t refs = string_refs(cherry);
  svalue result;
  // The string is the same pointer with one more reference, which the result gives back when it is
  // released.
  efun_regexp(words, "rr", &result);
  EXPECT_EQ(result.u.vec->item[0].u.string, cherry);
  EXPECT_EQ(string_refs(cherry), refs + 1);
  release_value(&result);

  // Each string tried costs one unit; the number is not tried.
  int32_t before = eval_cost;
  efun_regexp(words, "zzz", &result);
  release_value(&result);
  EXPECT_GE(eval_cost - before, 4);
  EXPECT_LE(eval_cost - before, 5);  // and maybe a unit of matcher steps

  // A pattern that does not compile gives 0; the empty array is answered
  // without looking at the pattern.
  efun_regexp(words, "(", &result);
  // The failure is no runtime error here; the reason is left in regexp_error_message.
  EXPECT_EQ(show_result(&result), "0");
  EXPECT_STREQ(regexp_error_message, "unmatched ()");
  efun_regexp(&null_array, "(", &result);
  EXPECT_EQ(result.u.vec, &null_array);
  release_value(&result);
  release_array(words);
}

TEST_F(ArrayEfuns, Regexplode) {
  eval_budget budget(100000);
  struct Case {
    const char* str;
    const char* pattern;
    const char* want;
  };
  // Texts and matches take turns, starting and ending with a text, so n matches give 2n + 1
  // elements. For "ab" by "b*", the empty match at 0 gives "", ""; the search moves on past "a",
  // which becomes text before the match "b"; at the end an empty match adds "", "" and the empty
  // rest. Three matches make seven elements.
  const Case cases[] = {
      {"a,b,c", ",", "({ \"a\", \",\", \"b\", \",\", \"c\" })"},
      {"abc", "x", "({ \"abc\" })"},
      {"", "x", "({ \"\" })"},
      {"xx", "x", "({ \"\", \"x\", \"\", \"x\", \"\" })"},
      // After a match the search goes on at its end, where an empty match
      // may follow at once.
      {"ab  c", " *", "({ \"\", \"\", \"a\", \"\", \"b\", \"  \", \"\", \"\", \"c\", \"\", \"\" })"},
      {"one  two three", "  *", "({ \"one\", \"  \", \"two\", \" \", \"three\" })"},
      // Empty matches: each one moves the search on by a character, which
      // becomes part of the text between.
      {"abc", "x*", "({ \"\", \"\", \"a\", \"\", \"b\", \"\", \"c\", \"\", \"\" })"},
      {"", "x*", "({ \"\", \"\", \"\" })"},
      {"ab", "b*", "({ \"\", \"\", \"a\", \"b\", \"\", \"\", \"\" })"},
      // "^" matches only at the very start, not after each match.
      {"aaa", "^a", "({ \"\", \"a\", \"aa\" })"},
      {"the cat then", "\\<the", "({ \"\", \"the\", \" cat \", \"the\", \"n\" })"},
      {"a1b22c", "[0-9][0-9]*", "({ \"a\", \"1\", \"b\", \"22\", \"c\" })"},
  };
  for (const Case& c : cases) {
    array* a = efun_regexplode(c.str, c.pattern);
    EXPECT_EQ(show(a), c.want) << c.str << " / " << c.pattern;
    for (uint32_t i = 0; i < a->size; i++) EXPECT_EQ(a->item[i].x, STRING_MALLOCED);
    release_array(a);
  }
}

TEST_F(ArrayEfuns, RegexplodeLimitsAndErrors) {
  eval_budget budget(1000000);
  array* most = efun_regexplode(std::string(1499, ','), ",");
  // 1499 matches give 2 * 1499 + 1 = 2999 elements. The size is odd for any number of matches, so
  // this is the largest result below the limit of 3000.
  EXPECT_EQ(most->size, 2999u);
  release_array(most);
  EXPECT_EQ(error_of([] { efun_regexplode(std::string(1500, ','), ","); }), "Illegal array size: 3001.\n");
  // The empty pattern matches before each of the 2000 characters and once at the end: 2001 matches
  // and 4003 elements.
  EXPECT_EQ(error_of([] { efun_regexplode(std::string(2000, 'x'), ""); }), "Illegal array size: 4003.\n");
  // A bad pattern raises an error here, whereas efun_regexp answers 0 for it.
  EXPECT_EQ(error_of([] { efun_regexplode("abc", "[a"); }), "Unrecognized search pattern\n");
  EXPECT_STREQ(regexp_error_message, "unmatched []");
}

TEST_F(ArrayEfuns, Inventories) {
  // room: A (a1 (x), a2), B (b1)
  object* room = new_fake_object("room");
  object* A = new_fake_object("A");
  object* B = new_fake_object("B");
  object* a1 = new_fake_object("a1");
  object* a2 = new_fake_object("a2");
  object* x = new_fake_object("x");
  object* b1 = new_fake_object("b1");
  move_into(A, room);
  move_into(B, room);
  move_into(a1, A);
  move_into(a2, A);
  move_into(x, a1);
  move_into(b1, B);

  array* all = efun_all_inventory(room);
  EXPECT_EQ(show(all), "({ OBJ(A), OBJ(B) })");
  // The result holds its own reference to each object, on top of the one the object was created
  // with.
  EXPECT_EQ(A->ref, 2u);
  release_array(all);
  array* deep = efun_deep_inventory(room);
  // All direct contents of a container come first, then the contents of each of them in turn. So
  // x, which is inside a1, stands before b1, although b1 is nested less deeply; going level by
  // level would swap the two.
  EXPECT_EQ(show(deep), "({ OBJ(A), OBJ(B), OBJ(a1), OBJ(a2), OBJ(x), OBJ(b1) })");
  EXPECT_EQ(x->ref, 2u);
  release_array(deep);
  array* of_a = efun_deep_inventory(A);
  // The container that was asked about is not part of its own list.
  EXPECT_EQ(show(of_a), "({ OBJ(a1), OBJ(a2), OBJ(x) })");
  release_array(of_a);
  array* none = efun_deep_inventory(x);
  EXPECT_EQ(none, &null_array);
  release_array(none);
  array* none2 = efun_all_inventory(x);
  EXPECT_EQ(none2, &null_array);
  release_array(none2);

  for (object* o : {room, A, B, a1, a2, x, b1}) {
    EXPECT_EQ(o->ref, 1u) << o->name;
    delete_fake_object(o);
  }
}

TEST_F(ArrayEfuns, DeepInventoryOfADeepNestingNeedsNoRecursion) {
  constexpr int kDepth = 100000;
  std::vector<object*> chain;
  object* outer = new_fake_object("outer");
  object* container = outer;
  // Each object goes into the one before it, so chain[i] lies i + 1 levels below `outer`. One
  // function call per level could use up the stack at this depth.
  for (int i = 0; i < kDepth; i++) {
    object* o = new_fake_object("inner");
    move_into(o, container);
    chain.push_back(o);
    container = o;
  }
  array* deep = efun_deep_inventory(outer);
  // The size is far above the 3000 elements that allocate accepts, so inventory lists are not held
  // to that limit. The ASSERT also guards the indexing below.
  ASSERT_EQ(deep->size, uint32_t(kDepth));
  EXPECT_EQ(deep->item[0].u.ob, chain[0]);
  // With one object per level, the list runs from the outermost to the innermost, the same order
  // as `chain`.
  EXPECT_EQ(deep->item[kDepth - 1].u.ob, chain[kDepth - 1]);
  release_array(deep);
  for (object* o : chain) delete_fake_object(o);
  delete_fake_object(outer);
}

}  // namespace
