// Token codes the lexer hands to the parser. A single-character token is its
// own character code ('(' is 40), as a bison grammar expects; 0 is the end of
// input; every other token has a named code from 258 upward. The codes are
// fixed: the grammar's yylex wrapper maps them to its own token numbers.
#pragma once

enum token_code : int {
  L_END_OF_INPUT = 0,

  // Literals and names. Their values are in `lexer_value` (lexer.h).
  L_NUMBER = 258,          // .number: 32-bit integer (also character constants)
  L_FLOAT = 259,           // .float_number
  L_STRING = 260,          // .string: shared string, one reference for the parser
  L_SYMBOL = 261,          // .string (shared, one reference) and .quotes
  L_QUOTED_AGGREGATE = 262,  // quotes in front of "({": .quotes; the "({" is consumed
  L_CLOSURE = 263,         // .closure_code: the 16-bit closure code of "#'..."
  L_IDENTIFIER = 264,      // .ident: the identifier record
  L_LOCAL = 265,           // .local_index
  L_ASSIGN = 266,          // .instruction: "=" and the op-assignments

  // Operators of two characters.
  L_EQ = 267,           // ==
  L_NE = 268,           // !=
  L_LE = 269,           // <=
  L_GE = 270,           // >=
  L_LSH = 271,          // <<
  L_RSH = 272,          // >>
  L_LAND = 273,         // &&
  L_LOR = 274,          // ||
  L_INC = 275,          // ++
  L_DEC = 276,          // --
  L_ARROW = 277,        // ->
  L_COLON_COLON = 278,  // ::
  L_RANGE = 279,        // ..

  // Reserved words ("status" gives L_INT).
  L_BREAK = 280,
  L_CASE = 281,
  L_CATCH = 282,
  L_CLOSURE_DECL = 283,  // the type word "closure"
  L_CONTINUE = 284,
  L_DEFAULT = 285,
  L_DO = 286,
  L_ELSE = 287,
  L_FLOAT_DECL = 288,    // the type word "float"
  L_FOR = 289,
  L_IF = 290,
  L_INHERIT = 291,
  L_INT = 292,
  L_MAPPING = 293,
  L_MIXED = 294,
  L_NOMASK = 295,
  L_OBJECT = 296,
  L_PARSE_COMMAND = 297,
  L_PRIVATE = 298,
  L_PROTECTED = 299,
  L_PUBLIC = 300,
  L_RETURN = 301,
  L_SSCANF = 302,
  L_STATIC = 303,
  L_STRING_DECL = 304,   // the type word "string"
  L_SWITCH = 305,
  L_SYMBOL_DECL = 306,   // the type word "symbol"
  L_VARARGS = 307,
  L_VIRTUAL = 308,
  L_VOID = 309,
  L_WHILE = 310,

  L_TOKEN_LIMIT = 311,  // one past the last named code
};

constexpr int FIRST_NAMED_TOKEN = L_NUMBER;

// Names of the named codes, index (code - FIRST_NAMED_TOKEN).
inline constexpr const char* named_token_names[L_TOKEN_LIMIT - FIRST_NAMED_TOKEN] = {
    "L_NUMBER",      "L_FLOAT",     "L_STRING",      "L_SYMBOL",        "L_QUOTED_AGGREGATE",
    "L_CLOSURE",     "L_IDENTIFIER", "L_LOCAL",      "L_ASSIGN",        "L_EQ",
    "L_NE",          "L_LE",        "L_GE",          "L_LSH",           "L_RSH",
    "L_LAND",        "L_LOR",       "L_INC",         "L_DEC",           "L_ARROW",
    "L_COLON_COLON", "L_RANGE",     "L_BREAK",       "L_CASE",          "L_CATCH",
    "L_CLOSURE_DECL", "L_CONTINUE", "L_DEFAULT",     "L_DO",            "L_ELSE",
    "L_FLOAT_DECL",  "L_FOR",       "L_IF",          "L_INHERIT",       "L_INT",
    "L_MAPPING",     "L_MIXED",     "L_NOMASK",      "L_OBJECT",        "L_PARSE_COMMAND",
    "L_PRIVATE",     "L_PROTECTED", "L_PUBLIC",      "L_RETURN",        "L_SSCANF",
    "L_STATIC",      "L_STRING_DECL", "L_SWITCH",    "L_SYMBOL_DECL",   "L_VARARGS",
    "L_VIRTUAL",     "L_VOID",      "L_WHILE",
};

// The name of a named code, or nullptr for anything else.
constexpr const char* token_code_name(int code) {
  if (code < FIRST_NAMED_TOKEN || code >= L_TOKEN_LIMIT) return nullptr;
  return named_token_names[code - FIRST_NAMED_TOKEN];
}
