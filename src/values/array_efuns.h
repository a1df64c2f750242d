// The array efuns as C++ functions over svalues and arrays, for the
// interpreter to call once it has checked argument types. Arguments stay
// with the caller (which releases them); every result is a new reference.
// Efuns that call back into Vesk code go through call_callback.
#pragma once

#include <cstdint>
#include <string_view>

#include "values/array.h"
#include "values/callback.h"
#include "values/svalue.h"

struct object;

// Object lookup by name, filled in by the object code. Until then (nullptr)
// no object is found. The first finds loaded objects only, the second
// loads the object when it is not loaded yet.
extern object* (*array_find_loaded_object)(const char* name);
extern object* (*array_find_or_load_object)(const char* name);

// The callback of an efun's (fun, [ob], extra...) arguments. It holds its
// own counted references to the function name or closure and to the object,
// and releases them when it goes out of scope; the extra arguments stay on
// the caller's stack.
struct efun_callback {
  callback cb;
  object* held = nullptr;  // the counted object reference
  efun_callback();
  efun_callback(const efun_callback&) = delete;
  efun_callback& operator=(const efun_callback&) = delete;
  ~efun_callback();
};

// Fills *out from args[0..num_args): args[0] is a closure or a function
// name. With takes_object, a name is called in args[1] (an object, or the
// name of an object that is looked up and loaded; current_object when
// absent) and the extra arguments follow it; a closure takes everything
// after it as extra arguments. Without takes_object (filter_objects,
// map_objects) fun must be a name and the object is set per element.
// first_arg_number is the argument number of args[0] for error messages.
void build_efun_callback(efun_callback* out, svalue* args, int num_args, const char* efun_name,
                         int first_arg_number, bool takes_object);

array* efun_allocate(int32_t n);
int32_t efun_sizeof_array(const array* a);

// Parts are new private strings; an empty delimiter gives one string per
// character.
array* efun_explode(std::string_view str, std::string_view del);
// The string elements joined with del (a private string into raw *result).
void efun_implode(array* arr, std::string_view del, svalue* result);

// member_array(x, container): container is an array or a string.
int32_t efun_member_array(const svalue* x, const svalue* container);
// The searches of member_array, also used by member (container, x): errors
// name `efun_name`, and a bad x is its argument `x_argument`.
int32_t member_array_in_array(const svalue* x, array* arr, const char* efun_name = "member_array");
int32_t member_array_in_string(const svalue* x, std::string_view str, const char* efun_name = "member_array",
                               int x_argument = 1);

array* efun_filter_array(array* arr, callback* cb);
array* efun_map_array(array* arr, callback* cb);
// A stable sorted copy: fun(left, right) > 0 (or not a number) puts right
// first.
array* efun_sort_array(array* arr, callback* cb);
// Groups the object elements by the result of ob->fun(); results equal to
// skip are left out. fun is a string naming the function.
array* efun_unique_array(array* arr, const svalue* fun, const svalue* skip);
// cb names the function and carries the extra arguments; its object is set
// to each element in turn (and restored afterwards).
array* efun_filter_objects(array* arr, callback* cb);
array* efun_map_objects(array* arr, callback* cb);

// to_array(v) into raw *result: a string or symbol as its characters
// (signed 8-bit numbers) and a final 0; a quoted array without its quotes;
// an array as it is.
void efun_to_array(const svalue* v, svalue* result);

// regexp(arr, pattern) into raw *result: a new array of the string
// elements of arr that match, in order, each attempt costing one unit of
// evaluation cost; an empty arr gives the empty array. A pattern that does
// not compile gives the number 0 (the compiler has told command_giver why).
void efun_regexp(array* arr, std::string_view pattern, svalue* result);
// regexplode(str, pattern): the text before the first match, the match, the
// text up to the next match, ..., the text after the last one (2m + 1 new
// private strings for m matches). After an empty match the search goes on
// one character further. "Unrecognized search pattern\n" when the pattern
// does not compile; "Illegal array size: %d.\n" (the size it would need)
// for more than 1499 matches.
array* efun_regexplode(std::string_view str, std::string_view pattern);

array* efun_all_inventory(object* ob);
// Everything inside ob at any depth: its inventory in order, then for each
// of those objects in order its own deep inventory. Iterative.
array* efun_deep_inventory(object* ob);

// Equality of two values as "==" sees it: numbers by value, strings by
// content, arrays, mappings and objects by identity, floats, closures,
// symbols and quoted arrays by payload and secondary field.
bool same_value(const svalue* a, const svalue* b);
