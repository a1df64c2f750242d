/* The Vesk grammar: one LALR(1) parser over the lexer's tokens that emits
   bytecode while it reduces (there is no syntax tree). Declarations go to
   declarations.cc, instruction sequences to codegen.cc; the actions here
   only say which construct was recognised and in what order. The parser
   keeps everything on its own fixed stack of 600 entries, so deep nesting
   ends in "yacc stack overflow" and never in deep C recursion. */

%code requires {
#include <cstdint>

#include "compiler/codegen.h"
}

%code {
#include <string_view>

#include "compiler/compiler.h"
#include "compiler/lexer.h"
#include "compiler/program.h"
#include "compiler/tokens.h"
#include "compiler/compile_errors.h"
#include "compiler/identifiers.h"
#include "compiler/instructions.h"

static int vesk_lex();
static void vesk_error(const char* message);

/* The parser's stack lives inside vesk_parse and never grows: 600 entries,
   as deep as the language allows. */
#define YYINITDEPTH 600
#define YYMAXDEPTH 600
}

%define api.prefix {vesk_}
%define api.token.prefix {TOK_}
%expect 0

%union {
  int32_t number;
  double real;
  char* string;
  identifier* ident;
  symbol_token symbol;
  declaration_head head;
  name_token name;
  expr_value expr;
  call_state call;
  case_value case_label;
  moved_code* moved;
  mapping_shape shape;
}

%token <number> NUMBER QUOTED_AGGREGATE CLOSURE LOCAL ASSIGN
%token <real> FLOAT
%token <string> STRING
%token <symbol> SYMBOL
%token <ident> IDENTIFIER
%token EQ NE LE GE LSH RSH LAND LOR INC DEC ARROW COLON_COLON RANGE
%token BREAK CASE CATCH CONTINUE DEFAULT DO ELSE FOR IF INHERIT
%token PARSE_COMMAND RETURN SSCANF SWITCH WHILE
%token <number> BASIC_TYPE TYPE_MODIFIER
%token ILLEGAL_TOKEN

%precedence LOWER_THAN_ELSE
%precedence ELSE
%left LOR
%left LAND
%left '|'
%left '^'
%left '&'
%left EQ NE
%left '<' LE '>' GE
%left LSH RSH
%left '+' '-'
%left '*' '/' '%'
%precedence UNARY
%precedence INC DEC '[' ARROW

%type <number> modifiers optional_star arguments argument_list call_arguments call_argument_list
%type <number> lvalue_targets expression_list expression_list_items
%type <number> function_body if_head
%type <head> head typed_head untyped_head
%type <name> new_name call_other_name
%type <expr> expr0 expr1 comma_expr primary function_call call_argument
%type <expr> catch_expression sscanf_expression parse_command_expression
%type <expr> array_literal mapping_literal cast_expression
%type <case_label> case_constant
%type <shape> mapping_entries mapping_entry_list mapping_entry mapping_values

%%

program:
    definitions
  ;

definitions:
    %empty
  | definitions definition extra_semicolons
  ;

extra_semicolons:
    %empty
  | extra_semicolons ';'  { compile_error("Extra ';'. Ignored."); }
  ;

definition:
    function_definition
  | global_declaration
  | inheritance
  ;

modifiers:
    %empty                    { $$ = 0; }
  | modifiers TYPE_MODIFIER   { $$ = $1 | $2; }
  ;

optional_star:
    %empty  { $$ = 0; }
  | '*'     { $$ = TYPE_ARRAY_BIT; }
  ;

head:
    typed_head
  | untyped_head
  ;

typed_head:
    modifiers BASIC_TYPE optional_star IDENTIFIER
      { $$ = make_declaration_head($1, $2 | $3, true, $4); }
  ;

untyped_head:
    modifiers IDENTIFIER
      { $$ = make_declaration_head($1, 0, false, $2); }
  ;

/* ---- Inheritance ---------------------------------------------------- */

inheritance:
    modifiers INHERIT STRING ';'
      {
        if (!inherit_program($1, $3)) YYABORT;
      }
  | modifiers IDENTIFIER { note_inheritance_qualifier($1, $2); } inheritance
  ;

/* ---- Functions ------------------------------------------------------ */

function_definition:
    head '(' { begin_function_arguments(&$1); } arguments ')'
      { $<number>$ = declare_function_prototype(&$1, $4); }
    function_body
      { finish_function(&$1, $<number>6, $7 != 0); }
  ;

function_body:
    { begin_function_body(); } block  { $$ = 1; }
  | ';'                               { $$ = 0; }
  ;

arguments:
    %empty           { $$ = 0; }
  | argument_list
  ;

argument_list:
    argument                    { $$ = 1; }
  | argument_list ',' argument  { $$ = $1 + 1; }
  ;

argument:
    BASIC_TYPE optional_star new_name  { declare_argument($1 | $2, true, &$3); }
  | new_name                           { declare_argument(TYPE_MIXED, false, &$1); }
  ;

new_name:
    IDENTIFIER  { $$ = name_token{$1, -1}; }
  | LOCAL       { $$ = name_token{nullptr, $1}; }
  ;

/* ---- Global variables ----------------------------------------------- */

global_declaration:
    head { declare_global_variable(&$1, $1.type); } optional_initializer more_globals ';'
  ;

more_globals:
    %empty
  | more_globals ',' optional_star IDENTIFIER
      {
        declaration_head h = current_declaration_head();
        h.ident = $4;
        declare_global_variable(&h, (h.type & ~TYPE_ARRAY_BIT) | $3);
      }
    optional_initializer
  ;

optional_initializer:
    %empty
  | ASSIGN { begin_initializer($1); } expr0 { finish_initializer(&$3); }
  ;

/* ---- Blocks and statements ------------------------------------------ */

block:
    '{' local_declarations statements '}'
  ;

local_declarations:
    %empty
  | local_declarations BASIC_TYPE { set_local_declaration_type($2); } local_names ';'
  ;

local_names:
    optional_star new_name                  { declare_local_variable($1, &$2); }
  | local_names ',' optional_star new_name  { declare_local_variable($3, &$4); }
  ;

/* Right-recursive: every statement of an open block stays on the parser
   stack until the block closes. */
statements:
    %empty
  | statement statements
  ;

statement:
    comma_expr ';'            { discard_expression_statement(); }
  | if_statement
  | while_statement
  | do_statement
  | for_statement
  | switch_statement
  | case_label
  | default_label
  | RETURN ';'                { emit_return_nothing(); }
  | RETURN comma_expr ';'     { emit_return_value(&$2); }
  | block
  | ';'
  | BREAK ';'                 { emit_break(); }
  | CONTINUE ';'              { emit_continue(); }
  ;

if_head:
    IF '(' comma_expr ')'     { $$ = begin_if(); }
  ;

if_statement:
    if_head statement %prec LOWER_THAN_ELSE
      { finish_if($1); }
  | if_head statement ELSE { $<number>$ = begin_else(); } statement
      { finish_if_else($1, $<number>4); }
  ;

while_statement:
    WHILE '(' { begin_while(); } comma_expr ')' { $<moved>$ = cut_loop_condition(); } statement
      { finish_while($<moved>6); }
  ;

do_statement:
    DO { begin_do(); } statement WHILE '(' { begin_do_condition(); } comma_expr ')' ';'
      { finish_do(); }
  ;

for_statement:
    FOR '(' for_init ';' { begin_for(); } for_condition ';'
      { $<moved>$ = cut_loop_condition(); }
    for_increment ')'
      { $<moved>$ = cut_for_increment(); }
    statement
      { finish_for($<moved>8, $<moved>11); }
  ;

for_init:
    %empty
  | comma_expr   { discard_value(); }
  ;

for_condition:
    %empty       { emit_empty_for_condition(); }
  | comma_expr
  ;

for_increment:
    %empty
  | comma_expr   { discard_value(); }
  ;

switch_statement:
    SWITCH '(' comma_expr ')' { begin_switch(); } statement
      { finish_switch(); }
  ;

case_label:
    CASE case_constant ':'                        { add_case_label(&$2, nullptr); }
  | CASE case_constant RANGE case_constant ':'    { add_case_label(&$2, &$4); }
  ;

default_label:
    DEFAULT ':'   { add_default_label(); }
  ;

/* Case labels: integer constant expressions folded with 32-bit
   wrap-around, or string constants joined by "+". */
case_constant:
    NUMBER                              { $$ = case_number($1); }
  | STRING                              { $$ = case_string($1); }
  | '(' case_constant ')'               { $$ = $2; }
  | '-' case_constant %prec UNARY       { $$ = fold_case_unary(I_SUBTRACT, &$2); }
  | '~' case_constant %prec UNARY       { $$ = fold_case_unary(I_COMPL, &$2); }
  | '!' case_constant %prec UNARY       { $$ = fold_case_unary(I_NOT, &$2); }
  | case_constant '|' case_constant     { $$ = fold_case_binary(I_OR, &$1, &$3); }
  | case_constant '^' case_constant     { $$ = fold_case_binary(I_XOR, &$1, &$3); }
  | case_constant '&' case_constant     { $$ = fold_case_binary(I_AND, &$1, &$3); }
  | case_constant EQ case_constant      { $$ = fold_case_binary(I_EQ, &$1, &$3); }
  | case_constant NE case_constant      { $$ = fold_case_binary(I_NE, &$1, &$3); }
  | case_constant '<' case_constant     { $$ = fold_case_binary(I_LT, &$1, &$3); }
  | case_constant LE case_constant      { $$ = fold_case_binary(I_LE, &$1, &$3); }
  | case_constant '>' case_constant     { $$ = fold_case_binary(I_GT, &$1, &$3); }
  | case_constant GE case_constant      { $$ = fold_case_binary(I_GE, &$1, &$3); }
  | case_constant LSH case_constant     { $$ = fold_case_binary(I_LSH, &$1, &$3); }
  | case_constant RSH case_constant     { $$ = fold_case_binary(I_RSH, &$1, &$3); }
  | case_constant '+' case_constant     { $$ = fold_case_binary(I_ADD, &$1, &$3); }
  | case_constant '-' case_constant     { $$ = fold_case_binary(I_SUBTRACT, &$1, &$3); }
  | case_constant '*' case_constant     { $$ = fold_case_binary(I_MULTIPLY, &$1, &$3); }
  | case_constant '/' case_constant     { $$ = fold_case_binary(I_DIVIDE, &$1, &$3); }
  | case_constant '%' case_constant     { $$ = fold_case_binary(I_MOD, &$1, &$3); }
  ;

/* ---- Expressions ---------------------------------------------------- */

comma_expr:
    expr0
  | comma_expr ',' { discard_value(); } expr0   { $$ = $4; $$.start = $1.start; }
  ;

expr0:
    expr1 ASSIGN { $<moved>$ = begin_assignment(&$1); } expr0
      { $$ = finish_assignment(&$1, $2, $<moved>3, &$4); }
  | expr1 '?' { $<number>$ = begin_conditional(); } expr0 ':' { $<number>$ = begin_conditional_else(); } expr0
      { $$ = finish_conditional(&$1, $<number>3, &$4, $<number>6, &$7); }
  | expr1
  ;

expr1:
    primary
  | expr1 LOR { $<number>$ = begin_logical(I_LOR); } expr1
      { $$ = finish_logical(I_LOR, &$1, $<number>3, &$4); }
  | expr1 LAND { $<number>$ = begin_logical(I_LAND); } expr1
      { $$ = finish_logical(I_LAND, &$1, $<number>3, &$4); }
  | expr1 '|' expr1   { $$ = emit_binary(I_OR, &$1, &$3); }
  | expr1 '^' expr1   { $$ = emit_binary(I_XOR, &$1, &$3); }
  | expr1 '&' expr1   { $$ = emit_binary(I_AND, &$1, &$3); }
  | expr1 EQ expr1    { $$ = emit_binary(I_EQ, &$1, &$3); }
  | expr1 NE expr1    { $$ = emit_binary(I_NE, &$1, &$3); }
  | expr1 '<' expr1   { $$ = emit_binary(I_LT, &$1, &$3); }
  | expr1 LE expr1    { $$ = emit_binary(I_LE, &$1, &$3); }
  | expr1 '>' expr1   { $$ = emit_binary(I_GT, &$1, &$3); }
  | expr1 GE expr1    { $$ = emit_binary(I_GE, &$1, &$3); }
  | expr1 LSH expr1   { $$ = emit_binary(I_LSH, &$1, &$3); }
  | expr1 RSH expr1   { $$ = emit_binary(I_RSH, &$1, &$3); }
  | expr1 '+' expr1   { $$ = emit_binary(I_ADD, &$1, &$3); }
  | expr1 '-' expr1   { $$ = emit_binary(I_SUBTRACT, &$1, &$3); }
  | expr1 '*' expr1   { $$ = emit_binary(I_MULTIPLY, &$1, &$3); }
  | expr1 '/' expr1   { $$ = emit_binary(I_DIVIDE, &$1, &$3); }
  | expr1 '%' expr1   { $$ = emit_binary(I_MOD, &$1, &$3); }
  | '-' expr1 %prec UNARY   { $$ = emit_unary_minus(&$2); }
  | '!' expr1 %prec UNARY   { $$ = emit_not(&$2); }
  | '~' expr1 %prec UNARY   { $$ = emit_complement(&$2); }
  | INC expr1 %prec UNARY   { $$ = emit_increment(&$2, I_PRE_INC); }
  | DEC expr1 %prec UNARY   { $$ = emit_increment(&$2, I_PRE_DEC); }
  | cast_expression
  | expr1 INC               { $$ = emit_increment(&$1, I_POST_INC); }
  | expr1 DEC               { $$ = emit_increment(&$1, I_POST_DEC); }
  | expr1 '[' expr0 ']'                       { $$ = emit_index(&$1, &$3, false); }
  | expr1 '[' '<' expr0 ']'                   { $$ = emit_index(&$1, &$4, true); }
  | expr1 '[' expr0 ',' expr0 ']'             { $$ = emit_map_index(&$1, &$3, &$5); }
  | expr1 '[' expr0 RANGE expr0 ']'           { $$ = emit_range(&$1, &$3, &$5, I_RANGE); }
  | expr1 '[' expr0 RANGE '<' expr0 ']'       { $$ = emit_range(&$1, &$3, &$6, I_NR_RANGE); }
  | expr1 '[' '<' expr0 RANGE expr0 ']'       { $$ = emit_range(&$1, &$4, &$6, I_RN_RANGE); }
  | expr1 '[' '<' expr0 RANGE '<' expr0 ']'   { $$ = emit_range(&$1, &$4, &$7, I_RR_RANGE); }
  | expr1 '[' expr0 RANGE ']'                 { $$ = emit_extract(&$1, &$3, false); }
  | expr1 '[' '<' expr0 RANGE ']'             { $$ = emit_extract(&$1, &$4, true); }
  ;

cast_expression:
    '(' BASIC_TYPE optional_star ')' expr1 %prec UNARY
      { $$ = emit_cast($2 | $3, &$5, true); }
  | '(' '{' BASIC_TYPE optional_star '}' ')' expr1 %prec UNARY
      { $$ = emit_cast($3 | $4, &$7, false); }
  ;

primary:
    NUMBER          { $$ = emit_number($1); }
  | FLOAT           { $$ = emit_float($1); }
  | STRING          { $$ = emit_string_constant($1); }
  | SYMBOL          { $$ = emit_symbol(&$1); }
  | CLOSURE         { $$ = emit_closure_literal($1); }
  | IDENTIFIER      { $$ = emit_global_variable($1); }
  | LOCAL           { $$ = emit_local_variable($1); }
  | '(' comma_expr ')'  { $$ = $2; $$.lvalue = $2.lvalue; }
  | array_literal
  | mapping_literal
  | catch_expression
  | sscanf_expression
  | parse_command_expression
  | function_call
  ;

array_literal:
    '(' '{' { $<number>$ = code_size(); } expression_list '}' ')'
      { $$ = emit_array_literal($<number>3, $4, 0); }
  | QUOTED_AGGREGATE { $<number>$ = code_size(); } expression_list '}' ')'
      { $$ = emit_array_literal($<number>2, $3, $1); }
  ;

expression_list:
    %empty                       { $$ = 0; }
  | expression_list_items
  | expression_list_items ','
  ;

expression_list_items:
    call_argument                            { note_array_element(&$1); $$ = 1; }
  | expression_list_items ',' call_argument  { note_array_element(&$3); $$ = $1 + 1; }
  ;

mapping_literal:
    '(' '[' { $<number>$ = code_size(); } mapping_entries ']' ')'
      { $$ = emit_mapping_literal($<number>3, &$4); }
  ;

mapping_entries:
    %empty                    { $$ = mapping_shape{0, -1, false}; }
  | mapping_entry_list
  | mapping_entry_list ','
  ;

mapping_entry_list:
    mapping_entry
  | mapping_entry_list ',' mapping_entry   { $$ = join_mapping_shapes(&$1, &$3); }
  ;

mapping_entry:
    expr0 mapping_values   { $$ = $2; }
  ;

mapping_values:
    %empty                       { $$ = mapping_shape{1, 0, false}; }
  | ':' expr0                    { $$ = mapping_shape{1, 1, false}; }
  | mapping_values ';' expr0     { $$ = $1; $$.values++; }
  ;

catch_expression:
    CATCH '(' { $<number>$ = begin_catch(); } comma_expr ')'
      { $$ = finish_catch($<number>3); }
  ;

sscanf_expression:
    SSCANF '(' expr0 ',' expr0 lvalue_targets ')'
      { $$ = emit_sscanf(&$3, &$5, $6); }
  ;

parse_command_expression:
    PARSE_COMMAND '(' expr0 ',' expr0 ',' expr0 lvalue_targets ')'
      { $$ = emit_parse_command(&$3, &$5, &$7, $8); }
  ;

lvalue_targets:
    %empty                        { $$ = 0; }
  | lvalue_targets ',' expr1      { make_reference_lvalue(&$3, true); $$ = $1 + 1; }
  ;

function_call:
    IDENTIFIER '(' { $<call>$ = begin_call(nullptr, $1, false); } call_arguments ')'
      { $$ = finish_call(&$<call>3, $4); }
  | IDENTIFIER COLON_COLON IDENTIFIER '(' { $<call>$ = begin_call($1, $3, true); } call_arguments ')'
      { $$ = finish_call(&$<call>5, $6); }
  | COLON_COLON IDENTIFIER '(' { $<call>$ = begin_call(nullptr, $2, true); } call_arguments ')'
      { $$ = finish_call(&$<call>4, $5); }
  | expr1 ARROW call_other_name '(' { $<call>$ = begin_call_other(&$1, &$3); } call_arguments ')'
      { $$ = finish_call(&$<call>5, $6); }
  ;

call_other_name:
    IDENTIFIER                          { $$ = name_token{$1, -1}; }
  | LOCAL                               { $$ = name_token{nullptr, $1}; }
  | IDENTIFIER COLON_COLON IDENTIFIER
      {
        compile_error("inherited function may not be called by call_other");
        $$ = name_token{$3, -1};
      }
  ;

call_arguments:
    %empty                                  { $$ = 0; }
  | call_argument_list
  ;

call_argument_list:
    call_argument                           { note_call_argument(&$1); $$ = 1; }
  | call_argument_list ',' call_argument    { note_call_argument(&$3); $$ = $1 + 1; }
  ;

call_argument:
    expr0
  | '&' IDENTIFIER          { $$ = emit_global_variable($2); make_reference_lvalue(&$$, false); }
  | '&' LOCAL               { $$ = emit_local_variable($2); make_reference_lvalue(&$$, false); }
  | '&' '(' expr1 ')'       { $$ = $3; make_reference_lvalue(&$$, false); }
  ;

%%

/* The lexer's token codes mapped to the parser's, with the token's value
   moved into the parser's value. */
static int vesk_lex() {
  lexer_value value{};
  for (;;) {
    int token = lex_token(&value);
    switch (token) {
      case L_END_OF_INPUT: return TOK_YYEOF;
      case L_NUMBER: vesk_lval.number = value.number; return TOK_NUMBER;
      case L_FLOAT: vesk_lval.real = value.float_number; return TOK_FLOAT;
      case L_STRING:
        vesk_lval.string = hold_token_string(value.string);
        return TOK_STRING;
      case L_SYMBOL:
        vesk_lval.symbol = symbol_token{hold_token_string(value.string), value.quotes};
        return TOK_SYMBOL;
      case L_QUOTED_AGGREGATE: vesk_lval.number = value.quotes; return TOK_QUOTED_AGGREGATE;
      case L_CLOSURE: vesk_lval.number = value.closure_code; return TOK_CLOSURE;
      case L_IDENTIFIER: vesk_lval.ident = value.ident; return TOK_IDENTIFIER;
      case L_LOCAL: vesk_lval.number = value.local_index; return TOK_LOCAL;
      case L_ASSIGN: vesk_lval.number = value.instruction; return TOK_ASSIGN;
      case L_EQ: return TOK_EQ;
      case L_NE: return TOK_NE;
      case L_LE: return TOK_LE;
      case L_GE: return TOK_GE;
      case L_LSH: return TOK_LSH;
      case L_RSH: return TOK_RSH;
      case L_LAND: return TOK_LAND;
      case L_LOR: return TOK_LOR;
      case L_INC: return TOK_INC;
      case L_DEC: return TOK_DEC;
      case L_ARROW: return TOK_ARROW;
      case L_COLON_COLON: return TOK_COLON_COLON;
      case L_RANGE: return TOK_RANGE;
      case L_BREAK: return TOK_BREAK;
      case L_CASE: return TOK_CASE;
      case L_CATCH: return TOK_CATCH;
      case L_CONTINUE: return TOK_CONTINUE;
      case L_DEFAULT: return TOK_DEFAULT;
      case L_DO: return TOK_DO;
      case L_ELSE: return TOK_ELSE;
      case L_FOR: return TOK_FOR;
      case L_IF: return TOK_IF;
      case L_INHERIT: return TOK_INHERIT;
      case L_PARSE_COMMAND: return TOK_PARSE_COMMAND;
      case L_RETURN: return TOK_RETURN;
      case L_SSCANF: return TOK_SSCANF;
      case L_SWITCH: return TOK_SWITCH;
      case L_WHILE: return TOK_WHILE;
      case L_INT: vesk_lval.number = TYPE_NUMBER; return TOK_BASIC_TYPE;
      case L_STRING_DECL: vesk_lval.number = TYPE_STRING; return TOK_BASIC_TYPE;
      case L_OBJECT: vesk_lval.number = TYPE_OBJECT; return TOK_BASIC_TYPE;
      case L_CLOSURE_DECL: vesk_lval.number = TYPE_CLOSURE; return TOK_BASIC_TYPE;
      case L_SYMBOL_DECL: vesk_lval.number = TYPE_SYMBOL; return TOK_BASIC_TYPE;
      case L_FLOAT_DECL: vesk_lval.number = TYPE_FLOAT; return TOK_BASIC_TYPE;
      case L_MAPPING: vesk_lval.number = TYPE_MAPPING; return TOK_BASIC_TYPE;
      case L_VOID: vesk_lval.number = TYPE_VOID; return TOK_BASIC_TYPE;
      case L_MIXED: vesk_lval.number = TYPE_MIXED; return TOK_BASIC_TYPE;
      case L_NOMASK: vesk_lval.number = static_cast<int32_t>(MOD_NOMASK); return TOK_TYPE_MODIFIER;
      case L_STATIC: vesk_lval.number = static_cast<int32_t>(MOD_STATIC); return TOK_TYPE_MODIFIER;
      case L_PRIVATE: vesk_lval.number = static_cast<int32_t>(MOD_PRIVATE); return TOK_TYPE_MODIFIER;
      case L_PUBLIC: vesk_lval.number = static_cast<int32_t>(MOD_PUBLIC); return TOK_TYPE_MODIFIER;
      case L_VARARGS: vesk_lval.number = static_cast<int32_t>(MOD_VARARGS); return TOK_TYPE_MODIFIER;
      case L_VIRTUAL: vesk_lval.number = static_cast<int32_t>(MOD_VIRTUAL); return TOK_TYPE_MODIFIER;
      case L_PROTECTED: vesk_lval.number = 0; return TOK_TYPE_MODIFIER;
      default:
        if (token > 0 && token < 256) return token;
        return TOK_ILLEGAL_TOKEN;
    }
  }
}

static void vesk_error(const char* message) {
  /* The parser's own "memory exhausted" is its stack running full. */
  if (std::string_view(message) == "memory exhausted")
    compile_error("yacc stack overflow");
  else
    compile_error("syntax error");
}

bool run_parser() { return vesk_parse() == 0; }
