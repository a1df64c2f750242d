// The master object interface: the one privileged object the driver asks
// about policy. Every question is a master apply made through
// apply_master_ob, which lends cost to a master that starts with little
// left, isolates errors inside the master and reports them to its
// "runtime_error", and reloads (or brings back) a destructed master first.
#pragma once

#include <cstdint>

#include "values/svalue.h"

struct object;

// The master object, or none before start-up loaded it. While it is set the
// driver holds one reference of its own to it.
extern object* master_ob;

// Evaluation cost lent to a master apply that starts with fewer than 512
// units left; halved while lent, so nested applies get 256, 128, ...
extern int32_t master_cost_reserve;

// Set while a new master is loaded in place of a destructed one; the old
// one is kept in previous_master to be brought back if the load fails.
extern bool master_reload_in_progress;
extern object* previous_master;

// --- Applies -----------------------------------------------------------------------

// Calls `name` in the master. The caller has pushed num_args arguments;
// they are consumed in every case. Returns the result (valid until the next
// driver apply), or nullptr when the master has no such callable function
// or the call ended in an error. An error inside never reaches the caller:
// it is logged, "Error in master_ob-><name>()" is printed and the master's
// "runtime_error" is told (at most three errors deep).
svalue* apply_master_ob(const char* name, int num_args);

// The same error isolation for an apply to any object (no reserve, no
// master asserted, no "Error in master_ob" line). A destructed object
// answers nullptr at once; the arguments are consumed in every case.
svalue* protected_apply(const char* name, object* ob, int num_args);

// Makes sure master_ob names a live master: a destructed master is
// reloaded from master_file_name, or the old one brought back when that
// fails. Without any master the driver exits with code 1.
void assert_master_ob_loaded();

// The master when it exists and is live (after asserting it when it was
// destructed); nullptr before start-up loaded one. For callers that skip
// their apply while there is no master.
object* live_master_or_none();

// --- Answer conventions --------------------------------------------------------------

// Any result other than none and the number 0.
bool answer_is_true(const svalue* answer);
// A number other than 0.
bool answer_is_permission(const svalue* answer);
// A number that is 0 or more (privilege_violation); *level receives it.
bool answer_is_privilege(const svalue* answer, int32_t* level);
// For the applies whose refusal must not hide an allocation failure:
// raises "Out of memory\n" when the answer is none or false while the
// allocator is out of memory; otherwise returns answer_is_true.
bool true_answer_or_out_of_memory(const svalue* answer);

// --- Start-up and the backend ----------------------------------------------------------

// Start-up step 15: the loaded master becomes master_ob and the driver
// counts its own reference to it.
void adopt_start_up_master(object* ob);

// The master apply "inaugurate_master" with the given number.
void inaugurate_master(int32_t how);

// Fills the hooks through which the error path, the object layer, the
// interpreter's privilege checks, the backend and the compiler's error
// reports ("log_error", the first error for the author) reach the master.
void install_master_interface();

// For a garbage collector: calls fn for each object reference the master
// interface holds (master_ob, previous_master), each counted once.
void walk_master_references(void (*fn)(object* ob, void* context), void* context);

// Drops the driver's reference and forgets the master (tests).
void forget_master_for_tests();
