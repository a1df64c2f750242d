// The names the array tests used to take from here, now kept in
// tests/support/value_helpers.h; tests that still say array_test:: see
// exactly these (and no more, so their own helpers do not clash).
#pragma once

#include "../support/value_helpers.h"

namespace array_test {

using value_helpers::array_value;
using value_helpers::ArrayFixture;
using value_helpers::call_installed;
using value_helpers::callback_installation;
using value_helpers::delete_fake_object;
using value_helpers::destruct_fake;
using value_helpers::installed_callback;
using value_helpers::make_array;
using value_helpers::malloced;
using value_helpers::move_into;
using value_helpers::new_fake_object;
using value_helpers::num;
using value_helpers::numbers;
using value_helpers::object_value;
using value_helpers::shared;
using value_helpers::show;
using value_helpers::string_refs;
using value_helpers::test_callback;

}  // namespace array_test
