// sscanf's one pass over input and format. Both positions only move
// forward: a "%s" ends at the first occurrence of the literal text after
// it, a "%d" reads digits as the conversions do (32-bit wrap-around, no
// locale), and literal text after a "%d" may stop matching early without
// failing the conversion.
#include "interpreter/sscanf.h"

#include <string_view>

#include "compiler/instructions.h"
#include "interpreter/errors.h"
#include "interpreter/value_efuns.h"
#include "values/string_block.h"

namespace {

constexpr size_t npos = std::string_view::npos;

std::string_view string_text(const svalue* v) { return {v->u.string, string_value_length(v)}; }

// Where the conversion at or after `from` starts: at the last '%' of a run
// of percent signs (the others are literal text); npos when there is none.
size_t find_conversion(std::string_view format, size_t from) {
  size_t p = format.find('%', from);
  while (p != npos && p + 1 < format.size() && format[p + 1] == '%') p++;
  return p;
}

void store_number(svalue* target, int32_t n) {
  svalue v = number_value(n);
  move_value(target, &v);
}

void store_string(svalue* target, std::string_view text) {
  char* copy = make_malloced_string(text);
  if (!copy) raise_runtime_error("Out of memory\n");
  svalue v = string_value(copy, STRING_MALLOCED);
  move_value(target, &v);
}

}  // namespace

int32_t efun_sscanf(svalue* args, int num_args) {
  if (num_args < 1 || args[0].type != T_STRING) raise_bad_argument(1, I_SSCANF);
  if (num_args < 2 || args[1].type != T_STRING) raise_bad_argument(2, I_SSCANF);
  std::string_view input = string_text(&args[0]);
  std::string_view format = string_text(&args[1]);

  // The literal text before the first conversion must stand at the start
  // of the input. A format without any conversion matches nothing.
  size_t fp = find_conversion(format, 0);
  if (fp == npos) return 0;
  if (fp > input.size() || input.substr(0, fp) != format.substr(0, fp)) return 0;
  size_t in = fp;

  int32_t count = 0;
  int target = 2;
  if (target >= num_args) return 0;
  for (;;) {
    // The format stands at a conversion start or at its end.
    if (fp >= format.size()) {
      // Input left over goes, whole, into the next target.
      if (in < input.size()) {
        store_string(&args[target], input.substr(in));
        count++;
      }
      return count;
    }
    char letter = fp + 1 < format.size() ? format[fp + 1] : '\0';
    if (letter == 'd') {
      fp += 2;
      int32_t n;
      size_t used = parse_decimal_number(input.substr(in), &n);
      if (used == 0) return count;
      in += used;
      store_number(&args[target], n);
      while (fp < format.size() && in < input.size() && format[fp] == input[in]) fp++, in++;
      // Only a following conversion lets the pass go on; anything else
      // ends it with this conversion counted.
      if (fp >= format.size() || format[fp] != '%') return count + 1;
      count++;
      target++;
    } else if (letter == 's') {
      fp += 2;
      size_t next = find_conversion(format, fp);
      if (next == fp) raise_runtime_error("Illegal to have 2 adjacent %%'s in fmt string in sscanf.\n");
      size_t literal_end = next == npos ? format.size() : next;
      std::string_view literal = format.substr(fp, literal_end - fp);
      if (literal.empty()) {
        store_string(&args[target], input.substr(in));
        return count + 1;
      }
      size_t match = input.find(literal, in);
      if (match == npos) return count;
      store_string(&args[target], input.substr(in, match - in));
      in = match + literal.size();
      fp = literal_end;
      count++;
      target++;
    } else if (letter == '\0') {
      // A '%' that ends the format names no conversion character.
      raise_runtime_error("Bad type : '%%' in sscanf fmt string.\n");
    } else {
      raise_runtime_error("Bad type : '%%%c' in sscanf fmt string.\n", letter);
    }
    if (target >= num_args) return count;
  }
}
