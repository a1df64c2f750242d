// The wizlist: one ledger entry per creator, charged with the arrays,
// mappings, evaluation cost and heart beats of that creator's objects.
#pragma once

#include <cstdint>

#include "values/svalue.h"

struct wiz_entry {
  char* name;  // shared string
  int32_t name_length;
  wiz_entry* next;
  int32_t score;
  int32_t cost;
  int32_t heart_beats;
  int32_t size_array;     // elements of the arrays this creator owns
  int32_t mapping_total;  // bytes of the mappings this creator owns
  svalue extra;
  int32_t reserved1, reserved2;
  char* error_file;
  char* error_message;
  int32_t error_line;
  int32_t last_call_out;
  int32_t call_out_cost;
  int32_t reserved3;
};

// The entry for objects without a creator.
extern wiz_entry default_wizlist_entry;
