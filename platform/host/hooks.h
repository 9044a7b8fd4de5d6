// hooks.h - test hooks, built in only with ENVCTL_TEST_HOOKS (the test
// build); otherwise every hook does nothing.
//
// ENVCTL_TEST_HOOK holds comma-separated words:
//   pause-before-lock=MS  sleep MS milliseconds between opening a file and
//                         locking it (to race create --force against runs)
//   no-tmpfile            create without O_TMPFILE (the named temporary)
//   pause-in-create=MS    sleep MS milliseconds before the new image is put
//                         in place (to kill create at that moment)
//   bad-alloc             fail the command's first allocation of its own
//   unreadable-block=N    every read of erase block N fails with -EIO (a
//                         block the module cannot read)
//   fail-write=ERRNO      every write of the image file fails with ERRNO
//   fail-sync=ERRNO       every sync of the image file fails with ERRNO
//   flash-bad-alloc       the image file's erase (called from inside the
//                         module) fails to allocate
#pragma once

namespace host {
namespace hooks {

void pause_before_lock();
void pause_in_create();
bool no_tmpfile();
void maybe_bad_alloc();
int unreadable_block();  // -1: none
int fail_write();
int fail_sync();
void maybe_flash_bad_alloc();

}  // namespace hooks
}  // namespace host
