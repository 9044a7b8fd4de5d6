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
//   read-fail=N:K:HOW     the first K reads of erase block N in the run fail
//                         (K 0: every read), then reads work; HOW is eio
//                         (nothing read), ebadmsg (-EBADMSG, the bytes handed
//                         out intact: a failed ECC that a later read
//                         corrects) or torn (-EBADMSG, the bytes damaged);
//                         several specs joined by "/"
//   erase-fail=N          every erase of erase block N fails with -EIO,
//                         leaving its data
//   fail-write=ERRNO      every write of the image file fails with ERRNO
//   fail-sync=ERRNO       every sync of the image file fails with ERRNO
//   fail-dir-sync=ERRNO   the sync of a new image's folder fails with ERRNO
//   flash-bad-alloc       the image file's erase (called from inside the
//                         module) fails to allocate
//   module-nodes-plain    --module takes regular files in ENVCTL_TEST_NODES
//                         for its nodes (stand-ins of the module's devices)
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
int fail_dir_sync();
void maybe_flash_bad_alloc();
bool module_nodes_plain();

// read-fail: the specs given (at most kMaxReadFaults).
enum class ReadFailure { Eio, BadMsgIntact, BadMsgTorn };
struct ReadFault {
    int block;
    int reads;  // 0: every read
    ReadFailure how;
};
constexpr int kMaxReadFaults = 8;
int read_faults(ReadFault *out);  // how many were given
int erase_fail_block();           // -1: none

}  // namespace hooks
}  // namespace host
