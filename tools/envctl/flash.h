// flash.h - the flash envctl runs the module over (an image file or an MTD
// character device), the module started over it, its minors, and the
// mapping of the module's errors onto envctl's exit statuses.
#pragma once

#include <memory>
#include <string>

#include "env.h"
#include "image_file.h"
#include "mtd_device.h"
#include "options.h"
#include "sim.h"

namespace envctl {

// The flash device the module runs over, installed as MTD 1 while held.
// The descriptor it reads and writes through holds the run's lock.
class Flash {
public:
    Flash() = default;
    Flash(const Flash &) = delete;
    Flash &operator=(const Flash &) = delete;
    ~Flash();
    void install();
    // Puts an image file's changes on stable storage (a device writes
    // through).  0 or a negative errno.
    int sync();

    std::unique_ptr<ImageFile> image;
    std::unique_ptr<MtdDevice> mtd;
    sim::FlashDevice *dev = nullptr;

private:
    std::unique_ptr<sim::PassThrough> hooked_;  // test hook: a block that cannot be read
    bool installed_ = false;
};

// The module started over the installed flash; shut down when dropped.
class Module {
public:
    Module() = default;
    Module(const Module &) = delete;
    Module &operator=(const Module &) = delete;
    ~Module();
    int start();

private:
    bool up_ = false;
};

// An open minor of the module's character device; released when dropped.
class Minor {
public:
    Minor() = default;
    Minor(const Minor &) = delete;
    Minor &operator=(const Minor &) = delete;
    ~Minor() { close(); }
    int open(unsigned int minor, unsigned int mode);
    void close();
    env_file file;
    env_inode inode;

private:
    bool open_ = false;
};

// The installed flash as the store sees it, with a handle of its own taken
// for as long as this lives (mtd is null when no flash is installed).
class StoreView {
public:
    StoreView();
    ~StoreView();
    StoreView(const StoreView &) = delete;
    StoreView &operator=(const StoreView &) = delete;
    env_u32 erasesize() const { return env_mtd_erasesize(st.mtd); }
    env_s64 offset(env_s32 block) const { return env_block_offset(erasesize(), block); }

    struct env_store st = {};
};

// Opens the existing image or the device named on the command line,
// read-write only when `writable`, locked, checked and installed.
int open_flash(const Options &o, bool writable, Flash *f);
// Starts the module over the installed flash.
int start_module(const Options &o, Module *m);
// Saves what a command changed in an image file to stable storage.
int sync_flash(const Options &o, Flash *f);

// A failed open of a minor (the load's error), a failed write to the bulk
// minor or a failed set_env()/save_env(): the status and the message.
int open_error(const Options &o, int err);
int write_error(const Options &o, long err);
// "flash failure WHAT (err N): the module's last log line".
std::string flash_cause(const char *what, int err);

// Usage error when a --bad-blocks entry lies past `blocks`.
int check_bad_blocks(const Options &o, int blocks);

}  // namespace envctl
