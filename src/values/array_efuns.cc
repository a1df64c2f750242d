// The array efun bodies: allocate, sizeof, explode, implode, member_array,
// the callback efuns (filter_array, map_array, sort_array, unique_array,
// filter_objects, map_objects), regexp and regexplode, to_array and the
// inventory lists. Callbacks
// may run any Vesk code, including code that destructs the objects involved
// or raises an error, so every partial result is held by a guard.
#include "values/array_efuns.h"

#include <cstring>

#include "interpreter/errors.h"
#include "interpreter/registers.h"
#include "text/regexp.h"
#include "values/shared_string.h"
#include "values/string_block.h"
#include "world/object.h"

// Both hooks start as null and are tested before use. While this one is null, a string element of
// filter_objects or map_objects names no object and is skipped like any other unusable element.
object* (*array_find_loaded_object)(const char* name) = nullptr;
// Used by build_efun_callback for a string in the object position. A null hook or a null answer
// ends in the "Bad argument" error there, whereas the hook above leads to a silent skip.
object* (*array_find_or_load_object)(const char* name) = nullptr;

namespace {

// One svalue that is released when it goes out of scope.
struct value_holder {
  svalue v = number_value(0);
  value_holder() = default;
  value_holder(const value_holder&) = delete;
  value_holder& operator=(const value_holder&) = delete;
  ~value_holder() { release_value(&v); }
  // Moves the value into raw storage *to; the holder keeps 0.
  void move_to(svalue* to) {
    // The reference passes to *to without a count change, so v must be reset to 0 afterwards;
    // otherwise the destructor would release a value that *to now owns.
    move_value_into(to, &v);
    v = number_value(0);
  }
};

// Holds one object reference for the duration of a call.
struct object_holder {
  object* ob;
  // The extra reference keeps the record readable when the called code destructs the object, since
  // the callers go on using it after the call.
  explicit object_holder(object* o) : ob(o) { add_object_ref(ob); }
  object_holder(const object_holder&) = delete;
  object_holder& operator=(const object_holder&) = delete;
  ~object_holder() { free_object(ob); }
};

std::string_view string_text(const svalue* v) { return {v->u.string, string_value_length(v)}; }

// The truth test for callback answers: the integer 0 alone counts as false. An empty string, an
// empty array or a float of any value counts as true.
bool is_zero(const svalue* v) { return v->type == T_NUMBER && v->u.number == 0; }

// Takes over the caller's reference to a and adds none, unlike put_object below. A caller that
// keeps its own reference must call add_array_ref first, as efun_to_array does.
void put_array(svalue* v, array* a) {
  v->type = T_ARRAY;
  v->x = 0;
  v->u.pointer = nullptr;
  v->u.vec = a;
}

// Adds a reference of its own, so the caller's reference to ob stays with the caller. The old
// content of *v is overwritten without being released, so v must be raw storage or a plain number.
void put_object(svalue* v, object* ob) {
  v->type = T_OBJECT;
  v->x = 0;
  v->u.pointer = nullptr;
  v->u.ob = ob;
  add_object_ref(ob);
}

// A new private string into raw storage *v.
void put_malloced_string(svalue* v, std::string_view text) {
  char* s = make_malloced_string(text);
  if (!s) raise_runtime_error("Out of memory\n");
  v->type = T_STRING;
  v->x = STRING_MALLOCED;
  v->u.pointer = nullptr;
  v->u.string = s;
}

// The function name of a callback as a counted shared string in raw *to.
void copy_function_name(svalue* to, const svalue* name) {
  // The slot gets a valid 0 before share_string can fail, so an owner that releases it while the
  // error unwinds finds a number and not stray bytes.
  put_number(to, 0);
  char* shared;
  if (name->x == STRING_SHARED) {
    shared = name->u.string;
    increment_shared_string(shared);
  } else {
    shared = share_string(string_text(name));
    if (!shared) raise_runtime_error("Out of memory\n");
  }
  to->type = T_STRING;
  to->x = STRING_SHARED;
  to->u.string = shared;
}

// The element arr[i] as a callback argument: the reading rule turns a
// destructed object into 0 in the array itself.
const svalue* read_element(array* arr, uint32_t i) {
  // The write goes into the caller's array, so others who share that array see the 0 as well. The
  // returned pointer aims into the array too; callers copy the value before they run a callback.
  zero_destructed_element(&arr->item[i]);
  return &arr->item[i];
}

// Without a current object the answer is false, so loops that test this keep running.
bool current_object_destructed() { return current_object && is_destructed(current_object); }

// The object an element of filter_objects/map_objects names, or nullptr.
object* element_object(const svalue* v) {
  object* ob = nullptr;
  if (v->type == T_OBJECT)
    ob = v->u.ob;
  else if (v->type == T_STRING && array_find_loaded_object)
    ob = array_find_loaded_object(v->u.string);
  // A destructed object is treated like a name that was not found, so callers need just one null
  // test. No reference is added; the caller takes one before calling into the object.
  if (ob && is_destructed(ob)) ob = nullptr;
  return ob;
}

// A compiled expression, freed however the efun ends.
struct regexp_holder {
  regexp* r;
  explicit regexp_holder(regexp* compiled) : r(compiled) {}
  regexp_holder(const regexp_holder&) = delete;
  regexp_holder& operator=(const regexp_holder&) = delete;
  ~regexp_holder() { free_regexp(r); }
};

// Restores a callback's object when filter_objects/map_objects are done.
struct callback_object_restorer {
  callback* cb;
  object* saved;
  // The saved pointer and the ones stored in cb->ob meanwhile are uncounted. Restoring in the
  // destructor also covers an error raised inside a callback, so the owner of cb never sees an
  // element's object left in it.
  explicit callback_object_restorer(callback* c) : cb(c), saved(c->ob) {}
  ~callback_object_restorer() { cb->ob = saved; }
};

}  // namespace

efun_callback::efun_callback() {
  // The function starts as the number 0 so that the destructor can release it even if
  // build_efun_callback raises an error before filling it in.
  cb.function = number_value(0);
  cb.ob = nullptr;
  cb.extra = nullptr;
  cb.num_extra = 0;
}

efun_callback::~efun_callback() {
  // The function value and the held object are the references this record owns. The extra
  // arguments still belong to the caller's args and are not released here.
  release_value(&cb.function);
  if (held) free_object(held);
}

// Turns the arguments from the function onward into a callback. Extra arguments are not copied:
// cb.extra points into args, so args must outlive the callback. With takes_object, {"fn", ob, 7}
// gives the function "fn", the object ob and one extra argument, 7. Without it, both ob and 7 are
// extra arguments.
void build_efun_callback(efun_callback* out, svalue* args, int num_args, const char* efun_name,
                         int first_arg_number, bool takes_object) {
  svalue* fun = &args[0];
  // A closure is followed directly by the extra arguments, with no object position between them,
  // and cb.ob stays null. That is why the destructed-object tests in the efuns check cb->ob for
  // null first.
  if (fun->type == T_CLOSURE && takes_object) {
    copy_value_into(&out->cb.function, fun);
    out->cb.extra = args + 1;
    out->cb.num_extra = num_args - 1;
    return;
  }
  if (fun->type != T_STRING) raise_runtime_error("Bad argument %d to %s()\n", first_arg_number, efun_name);
  if (!takes_object) {
    copy_function_name(&out->cb.function, fun);
    out->cb.extra = args + 1;
    out->cb.num_extra = num_args - 1;
    return;
  }
  // With the function name alone, the current object is called. Once a second argument is given it
  // must yield a live object; there is no falling back to the current one.
  object* ob = current_object;
  if (num_args >= 2) {
    svalue* o = &args[1];
    ob = nullptr;
    if (o->type == T_OBJECT)
      ob = o->u.ob;
    else if (o->type == T_STRING && array_find_or_load_object)
      ob = array_find_or_load_object(o->u.string);
    // The object is the argument after the function, hence the + 1: if the function is argument 2
    // of the efun, a bad object is reported as argument 3.
    if (!ob || is_destructed(ob)) raise_runtime_error("Bad argument %d to %s()\n", first_arg_number + 1, efun_name);
  }
  copy_function_name(&out->cb.function, fun);
  if (ob) {
    // The callback may destruct ob, so a counted reference is kept in held until the destructor
    // frees it. cb.ob is the same pointer, uncounted.
    add_object_ref(ob);
    out->held = ob;
  }
  out->cb.ob = ob;
  out->cb.extra = num_args >= 2 ? args + 2 : args + num_args;
  out->cb.num_extra = num_args >= 2 ? num_args - 2 : 0;
}

array* efun_allocate(int32_t n) { return new_array(n); }

int32_t efun_sizeof_array(const array* a) { return int32_t(a->size); }

array* efun_explode(std::string_view str, std::string_view del) {
  if (del.empty()) {
    // An empty delimiter cuts the text into single characters, and an empty text gives the empty
    // array. Lengths are capped at INT32_MAX before the cast, so a huge length reaches new_array
    // as an oversized request and raises its size error; a plain cast could wrap it to a small,
    // valid-looking number.
    array_guard result(new_array(str.size() > size_t(INT32_MAX) ? INT32_MAX : int32_t(str.size())));
    for (size_t i = 0; i < str.size(); i++) put_malloced_string(&result->item[i], str.substr(i, 1));
    return result.take();
  }
  if (del.size() == 1) {
    // One delimiter character: counted in one pass, cut in a second.
    const char c = del[0];
    const char* p = str.data();
    const char* end = p + str.size();
    // There is one part more than there are delimiters: ",a," split at "," has two, giving "", "a"
    // and "". An empty text gives one empty part.
    size_t parts = 1;
    for (const char* q = p; q != end; q++) parts += *q == c;
    array_guard result(new_array(parts > size_t(INT32_MAX) ? INT32_MAX : int32_t(parts)));
    svalue* item = result->item;
    for (size_t i = 0; i + 1 < parts; i++) {
      // memchr cannot return null here, because the loop runs exactly parts - 1 times, once for
      // each delimiter counted above.
      const char* at = static_cast<const char*>(std::memchr(p, c, size_t(end - p)));
      put_malloced_string(item++, std::string_view(p, size_t(at - p)));
      p = at + 1;
    }
    put_malloced_string(item, std::string_view(p, size_t(end - p)));
    return result.take();
  }
  // Occurrences, left to right without overlap; n occurrences give n + 1
  // parts, empty ones included.
  size_t parts = 1;
  // The search resumes after the whole delimiter, and the cutting loop below must step the same
  // way or its find would miss. "aaa" split at "aa" matches at 0 and then searches from 2, giving
  // "" and "a".
  for (size_t pos = str.find(del); pos != std::string_view::npos; pos = str.find(del, pos + del.size())) parts++;
  array_guard result(new_array(parts > size_t(INT32_MAX) ? INT32_MAX : int32_t(parts)));
  size_t start = 0;
  for (size_t i = 0; i + 1 < parts; i++) {
    size_t pos = str.find(del, start);
    put_malloced_string(&result->item[i], str.substr(start, pos - start));
    start = pos + del.size();
  }
  put_malloced_string(&result->item[parts - 1], str.substr(start));
  return result.take();
}

namespace {

// The length of an element that is a T_STRING, read inline for each kind.
inline size_t element_string_length(const svalue* v) {
  // For the first two kinds v->x must match how the string was allocated, since the length is read
  // by a function specific to that kind. Other kinds are measured up to their terminating NUL.
  switch (v->x) {
    case STRING_MALLOCED:
      return malloced_string_length(v->u.string);
    case STRING_SHARED:
      return shared_string_length(v->u.string);
    default:
      return std::strlen(v->u.string);
  }
}

}  // namespace

// Joins the string elements and skips the others, in two passes: the first computes the exact
// length, the second copies. Both must skip the same elements, or the copy would overrun the
// block. {"a", 5, "bc"} joined with ", " needs 3 + 1 * 2 = 5 characters and gives "a, bc".
void efun_implode(array* arr, std::string_view del, svalue* result) {
  put_number(result, 0);
  size_t total = 0;
  size_t strings = 0;
  const svalue* items = arr->item;
  const uint32_t size = arr->size;
  for (uint32_t i = 0; i < size; i++) {
    if (items[i].type != T_STRING) continue;
    strings++;
    total += element_string_length(&items[i]);
  }
  // The test for more than one string matters because strings is unsigned: with none, strings - 1
  // would wrap to a huge number. An array without strings gives the empty string.
  if (strings > 1) total += (strings - 1) * del.size();
  char* text = allocate_malloced_string(total);
  if (!text) raise_runtime_error("Out of memory\n");
  char* at = text;
  bool first = true;
  for (uint32_t i = 0; i < size; i++) {
    if (items[i].type != T_STRING) continue;
    if (!first) {
      if (del.size() == 1)
        *at = del[0];
      else
        std::memcpy(at, del.data(), del.size());
      at += del.size();
    }
    first = false;
    size_t n = element_string_length(&items[i]);
    std::memcpy(at, items[i].u.string, n);
    at += n;
  }
  result->type = T_STRING;
  result->x = STRING_MALLOCED;
  result->u.pointer = nullptr;
  result->u.string = text;
}

// Values of different types are never equal, so the number 1 does not match a float. Strings
// compare by text, however they are stored; arrays, objects and mappings compare by identity, so
// two arrays with the same elements differ.
bool same_value(const svalue* a, const svalue* b) {
  if (a->type != b->type) return false;
  switch (a->type) {
    case T_NUMBER:
      return a->u.number == b->u.number;
    case T_STRING:
      return string_text(a) == string_text(b);
    case T_ARRAY:
    case T_OBJECT:
    case T_MAPPING:
      return a->u.pointer == b->u.pointer;
    case T_FLOAT:
    case T_CLOSURE:
    case T_SYMBOL:
    case T_QUOTED_ARRAY:
      // For these types x carries part of the value, so it must match along with the payload.
      return payload_identity(a) == payload_identity(b) && a->x == b->x;
    default:
      return false;
  }
}

int32_t member_array_in_array(const svalue* x, array* arr, const char* efun_name) {
  switch (x->type) {
    case T_LVALUE:
      raise_runtime_error("Reference passed to %s()\n", efun_name);
    case T_NUMBER:
    case T_STRING:
    case T_ARRAY:
    case T_OBJECT:
    case T_MAPPING:
    case T_FLOAT:
    case T_CLOSURE:
    case T_SYMBOL:
    case T_QUOTED_ARRAY:
      break;
    default:
      raise_runtime_error("Bad type to %s(): %d\n", efun_name, int(x->type));
  }
  // A destructed object reads as 0, so it matches a search for 0 and nothing else. The matching
  // element is replaced by 0 in the array itself; destructed ones passed over on the way stay as
  // they are.
  bool zero = is_zero(x);
  for (uint32_t i = 0; i < arr->size; i++) {
    svalue* e = &arr->item[i];
    if (e->type == T_OBJECT && is_destructed(e->u.ob)) {
      if (!zero) continue;
      zero_destructed_element(e);
      return int32_t(i);
    }
    if (same_value(x, e)) return int32_t(i);
  }
  return -1;
}

int32_t member_array_in_string(const svalue* x, std::string_view str, const char* efun_name, int x_argument) {
  if (x->type != T_NUMBER) raise_runtime_error("Bad argument %d to %s()\n", x_argument, efun_name);
  // Only the codes of characters match: not 256 and above, nor the NUL
  // that ends the text.
  int32_t code = x->u.number;
  if (code <= 0 || code > 255) return -1;
  // The result is the index of the first match: searching "abc" for 98 gives 1.
  const void* p = std::memchr(str.data(), code, str.size());
  return p ? int32_t(static_cast<const char*>(p) - str.data()) : -1;
}

int32_t efun_member_array(const svalue* x, const svalue* container) {
  if (container->type == T_STRING) return member_array_in_string(x, string_text(container));
  if (container->type != T_ARRAY) raise_runtime_error("Bad argument %d to %s()\n", 2, "member_array");
  return member_array_in_array(x, container->u.vec);
}

array* efun_filter_array(array* arr, callback* cb) {
  uint32_t n = arr->size;
  // The result has room for n elements, the most that can be kept, and is shrunk at the end. Its
  // unused slots are 0, so the guard can release it at any point.
  array_guard result(new_array_unlimited(n));
  uint32_t kept = 0;
  for (uint32_t i = 0; i < n; i++) {
    // Once the calling object is gone, nothing more is called.
    if (current_object_destructed()) break;
    if (cb->ob && is_destructed(cb->ob)) raise_runtime_error("object used by filter_array destructed");
    value_holder element;
    // The callback gets a private copy, so the value kept in the result is the one that was
    // tested, even if the called code stores something else into arr.
    copy_value_into(&element.v, read_element(arr, i));
    value_holder answer;
    call_callback(cb, &element.v, 1, &answer.v);
    if (!is_zero(&answer.v)) element.move_to(&result->item[kept++]);
  }
  // shrink_array needs an array that nobody else references, which holds because the result was
  // created here. If the loop stopped early, the elements kept so far are returned.
  return shrink_array(result.take(), kept);
}

array* efun_map_array(array* arr, callback* cb) {
  uint32_t n = arr->size;
  array_guard result(new_array_unlimited(n));
  for (uint32_t i = 0; i < n; i++) {
    if (current_object_destructed()) break;  // the rest stays 0
    if (cb->ob && is_destructed(cb->ob)) raise_runtime_error("object used by map_array destructed");
    value_holder element;
    copy_value_into(&element.v, read_element(arr, i));
    value_holder answer;
    call_callback(cb, &element.v, 1, &answer.v);
    // The answer is moved, not copied, into the slot of the same index, which still holds its
    // initial 0.
    answer.move_to(&result->item[i]);
  }
  return result.take();
}

// A bottom-up merge sort on a private copy; arr itself is not reordered. Runs of 1, 2, 4 and so on
// are merged from one index buffer into the other, and the buffers then swap roles. Five elements
// take passes of width 1, 2 and 4.
array* efun_sort_array(array* arr, callback* cb) {
  uint32_t n = arr->size;
  array_guard work(new_array_unlimited(n));
  for (uint32_t i = 0; i < n; i++) {
    copy_value_into(&work->item[i], &arr->item[i]);
    zero_destructed_element(&work->item[i]);
  }
  // Sort a permutation, so that the private copy stays whole whatever an
  // erroring comparison leaves behind.
  scratch_buffer<uint32_t> first(n), second(n);
  uint32_t* from = first.items;
  uint32_t* to = second.items;
  for (uint32_t i = 0; i < n; i++) from[i] = i;
  for (uint32_t width = 1; width < n; width *= 2) {
    for (uint32_t lo = 0; lo < n; lo += 2 * width) {
      // Both limits are cut off at n, so the last run may be short or have no partner. With n = 5
      // and width 2, the block at lo = 4 has mid = hi = 5, and its single element is copied across
      // unchanged.
      uint32_t mid = lo + width < n ? lo + width : n;
      uint32_t hi = mid + width < n ? mid + width : n;
      uint32_t i = lo, j = mid, k = lo;
      while (i < mid && j < hi) {
        if (cb->ob && is_destructed(cb->ob)) raise_runtime_error("object used by sort_array destructed");
        // These are plain copies without counts of their own; work holds the references while the
        // callback runs. Calling release_value on them here would free values still in use.
        svalue pair[2] = {work->item[from[i]], work->item[from[j]]};
        value_holder answer;
        call_callback(cb, pair, 2, &answer.v);
        // The right element goes first for a positive number or an answer that is not a number. On
        // 0 the left one is taken, so elements that compare equal keep their original order.
        bool right_first = answer.v.type != T_NUMBER || answer.v.u.number > 0;
        to[k++] = right_first ? from[j++] : from[i++];
      }
      while (i < mid) to[k++] = from[i++];
      while (j < hi) to[k++] = from[j++];
    }
    uint32_t* t = from;
    from = to;
    to = t;
    if (2 * width >= n) break;  // keeps width * 2 from overflowing
  }
  array* result = new_array_unlimited(n);
  // The references move to the result by plain assignment, so work must then be freed with
  // free_empty_array, which leaves the elements alone. The result is allocated before any element
  // moves, so a failure there leaves work as sole owner.
  for (uint32_t i = 0; i < n; i++) result->item[i] = work->item[from[i]];
  free_empty_array(work.take());
  return result;
}

array* efun_unique_array(array* arr, const svalue* fun, const svalue* skip) {
  if (fun->type != T_STRING) raise_runtime_error("Bad argument %d to %s()\n", 2, "unique_array");
  uint32_t n = arr->size;
  efun_callback call;
  copy_function_name(&call.cb.function, fun);

  // First every call, keeping each called object and its answer; then the
  // grouping, which runs no Vesk code.
  array_guard members(new_array_unlimited(n));
  array_guard answers(new_array_unlimited(n));
  scratch_buffer<uint8_t> counted(n);
  for (uint32_t i = 0; i < n; i++) {
    counted[i] = 0;
    const svalue* e = read_element(arr, i);
    if (e->type != T_OBJECT) continue;
    object* ob = e->u.ob;
    // members holds a counted reference to each called object, so the uncounted call.cb.ob stays
    // valid during the call, and the grouping below does not depend on arr, which the called code
    // may have changed.
    put_object(&members->item[i], ob);
    call.cb.ob = ob;
    value_holder answer;
    call_callback(&call.cb, nullptr, 0, &answer.v);
    answer.move_to(&answers->item[i]);
    // Objects whose answer equals skip appear in no group, and elements that are not objects were
    // passed over with counted[i] still 0.
    counted[i] = !same_value(&answers->item[i], skip);
  }

  scratch_buffer<uint32_t> group_of(n), group_first(n), group_size(n);
  // Each answer is compared with the first answer of every group so far, so groups appear in the
  // order their answers first occurred. Answers 5, 7, 5 give two groups: the first and third
  // objects, then the second. With many distinct answers the work grows quadratically.
  uint32_t groups = 0;
  for (uint32_t i = 0; i < n; i++) {
    if (!counted[i]) continue;
    uint32_t g = 0;
    while (g < groups && !same_value(&answers->item[group_first[g]], &answers->item[i])) g++;
    if (g == groups) {
      group_first[g] = i;
      group_size[g] = 0;
      groups++;
    }
    group_of[i] = g;
    group_size[g]++;
  }
  array_guard result(new_array_unlimited(groups));
  // Each group gets its exact size, counted above. Slots of result not yet filled are 0, so an
  // allocation error midway still unwinds correctly.
  for (uint32_t g = 0; g < groups; g++) put_array(&result->item[g], new_array_unlimited(group_size[g]));
  scratch_buffer<uint32_t> filled(groups);
  for (uint32_t g = 0; g < groups; g++) filled[g] = 0;
  for (uint32_t i = 0; i < n; i++) {
    if (!counted[i]) continue;
    uint32_t g = group_of[i];
    copy_value_into(&result->item[g].u.vec->item[filled[g]++], &members->item[i]);
  }
  return result.take();
}

array* efun_filter_objects(array* arr, callback* cb) {
  callback_object_restorer restore(cb);
  uint32_t n = arr->size;
  array_guard result(new_array_unlimited(n));
  uint32_t kept = 0;
  for (uint32_t i = 0; i < n; i++) {
    object* ob = element_object(read_element(arr, i));
    if (!ob) continue;
    object_holder hold(ob);
    value_holder element;
    // The element itself is kept, not the object found for it, so an object given by name stays a
    // string in the result.
    copy_value_into(&element.v, &arr->item[i]);
    cb->ob = ob;
    value_holder answer;
    call_callback(cb, nullptr, 0, &answer.v);
    if (!is_zero(&answer.v)) element.move_to(&result->item[kept++]);
  }
  return shrink_array(result.take(), kept);
}

array* efun_map_objects(array* arr, callback* cb) {
  callback_object_restorer restore(cb);
  uint32_t n = arr->size;
  array_guard result(new_array_unlimited(n));
  for (uint32_t i = 0; i < n; i++) {
    object* ob = element_object(read_element(arr, i));
    // A skipped element leaves 0 in its slot, so the result has the length of arr and its indexes
    // line up with it.
    if (!ob) continue;
    object_holder hold(ob);
    cb->ob = ob;
    value_holder answer;
    call_callback(cb, nullptr, 0, &answer.v);
    answer.move_to(&result->item[i]);
  }
  return result.take();
}

void efun_to_array(const svalue* v, svalue* result) {
  put_number(result, 0);
  switch (v->type) {
    case T_STRING:
    case T_SYMBOL: {
      std::string_view text = v->type == T_STRING ? string_text(v)
                                                  : std::string_view(v->u.string, shared_string_length(v->u.string));
      // The extra element stays 0 and ends the list: "ab" becomes 97, 98, 0. It counts towards the
      // size limit, so a text may have at most 2999 characters.
      size_t n = text.size() + 1;
      array* a = new_array(n > size_t(INT32_MAX) ? INT32_MAX : int32_t(n));
      // Characters are read as signed, so codes from 128 up become negative: 233 is stored as -23.
      for (size_t i = 0; i < text.size(); i++) put_number(&a->item[i], static_cast<signed char>(text[i]));
      put_array(result, a);
      return;
    }
    case T_QUOTED_ARRAY:
    case T_ARRAY:
      // No copy is made: the result is the same array with one more reference. A quoted array
      // comes back as an ordinary one.
      add_array_ref(v->u.vec);
      put_array(result, v->u.vec);
      return;
    default:
      raise_runtime_error("Bad argument %d to %s()\n", 1, "to_array");
  }
}

void efun_regexp(array* arr, std::string_view pattern, svalue* result) {
  put_number(result, 0);
  uint32_t n = arr->size;
  // This comes before the compilation, so an empty array gives an empty array even for a pattern
  // that does not compile. With elements present, such a pattern leaves the result at 0.
  if (n == 0) {
    add_array_ref(&null_array);
    put_array(result, &null_array);
    return;
  }
  regexp_holder re(regexp_compile(pattern.data(), pattern.size(), false));
  if (!re.r) return;
  // Matches are flagged first and copied later, so each expression runs once per string and the
  // result is allocated at its exact size.
  scratch_buffer<uint8_t> matched(n);
  uint32_t kept = 0;
  for (uint32_t i = 0; i < n; i++) {
    matched[i] = 0;
    const svalue* e = &arr->item[i];
    if (e->type != T_STRING) continue;
    charge_regexp_cost(1);
    if (regexp_execute(re.r, e->u.string, string_value_length(e))) {
      matched[i] = 1;
      kept++;
    }
  }
  array* a = new_array_unlimited(kept);
  for (uint32_t i = 0, k = 0; i < n; i++)
    if (matched[i]) copy_value_into(&a->item[k++], &arr->item[i]);
  put_array(result, a);
}

array* efun_regexplode(std::string_view str, std::string_view pattern) {
  // Each match adds two elements, the text before it and the match, and the text after the last
  // adds one. 1499 matches give 2999 elements, within the limit of 3000; 1500 would need 3001.
  constexpr size_t MAX_MATCHES = 1499;
  regexp_holder re(regexp_compile(pattern.data(), pattern.size(), false));
  if (!re.r) raise_runtime_error("Unrecognized search pattern\n");
  // The spans of the matches; past the limit they are only counted, so the
  // error can name the size the result would have needed.
  struct span {
    size_t start, end;
  };
  scratch_buffer<span> spans(MAX_MATCHES);
  size_t matches = 0;
  for (size_t at = 0; at <= str.size() && regexp_execute(re.r, str, at);) {
    size_t start = size_t(re.r->start[0]), end = size_t(re.r->end[0]);
    if (matches < MAX_MATCHES) spans[matches] = {start, end};
    matches++;
    // An empty match moves the search on by one character, or the same place would match forever.
    // An empty match at 4 resumes at 5; one at the end of the text pushes at past str.size() and
    // ends the loop.
    at = end > start ? end : end + 1;
  }
  if (matches > MAX_MATCHES) {
    size_t needed = 2 * matches + 1;
    raise_runtime_error("Illegal array size: %d.\n", int32_t(needed > size_t(INT32_MAX) ? INT32_MAX : needed));
  }
  array_guard result(new_array(int32_t(2 * matches + 1)));
  size_t done = 0;
  for (size_t i = 0; i < matches; i++) {
    // Even indexes hold the text between matches, possibly empty, and odd ones the matches: "a1b"
    // cut at "1" gives "a", "1", "b". Without a match the result is the whole text alone.
    put_malloced_string(&result->item[2 * i], str.substr(done, spans[i].start - done));
    put_malloced_string(&result->item[2 * i + 1], str.substr(spans[i].start, spans[i].end - spans[i].start));
    done = spans[i].end;
  }
  put_malloced_string(&result->item[2 * matches], str.substr(done));
  return result.take();
}

array* efun_all_inventory(object* ob) {
  size_t n = 0;
  for (object* o = ob->first_in_inventory; o; o = o->next_in_inventory) n++;
  // The second walk must find the same list as the first, or i would run past the array, so
  // nothing that can move objects may come between them.
  array* result = new_array_unlimited(n);
  size_t i = 0;
  for (object* o = ob->first_in_inventory; o; o = o->next_in_inventory) put_object(&result->item[i++], o);
  return result;
}

array* efun_deep_inventory(object* ob) {
  size_t n = 0;
  // Counting walks the tree depth first through the parent links, so no
  // stack is needed however deep the containers nest.
  for (object* o = ob->first_in_inventory; o;) {
    n++;
    if (o->first_in_inventory) {
      o = o->first_in_inventory;
      continue;
    }
    while (o != ob && !o->next_in_inventory) o = o->environment;
    // The climb stops at the first ancestor with a next sibling. Reaching ob means the tree is
    // finished; ob's own siblings must not be visited.
    o = o == ob ? nullptr : o->next_in_inventory;
  }
  array_guard result(new_array_unlimited(n));
  if (n == 0) return result.take();
  // Each object's inventory is appended as one block; the blocks are then
  // expanded in order, depth first, with an explicit stack of pending ranges.
  struct pending {
    size_t next, end;
  };
  // n entries are enough: each pushed range is non-empty and covers its own part of the n result
  // slots, so there can be no more ranges than slots.
  scratch_buffer<pending> stack(n);
  size_t depth = 0, filled = 0;
  auto append_inventory = [&](object* container) {
    size_t start = filled;
    for (object* o = container->first_in_inventory; o; o = o->next_in_inventory)
      put_object(&result->item[filled++], o);
    if (filled > start) stack[depth++] = {start, filled};
  };
  append_inventory(ob);
  while (depth > 0) {
    pending& top = stack[depth - 1];
    if (top.next == top.end) {
      depth--;
      continue;
    }
    // If ob holds A and B, A holds C, C holds E and B holds D, the order is A, B, C, E, D: each
    // inventory stays together, and A's contents are expanded fully before B's. next advances
    // before append_inventory pushes a new range, so the loop later resumes at the following
    // object.
    object* o = result->item[top.next++].u.ob;
    append_inventory(o);
  }
  return result.take();
}
