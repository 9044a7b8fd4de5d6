// flash.h - the flash envctl runs the module over (an image file or an MTD
// character device), the module started over it, its minors, and the
// mapping of the module's errors onto envctl's exit statuses.
#pragma once

#include <memory>
#include <string>

#include "env.h"
#include "erase_size.h"
#include "hooks.h"
#include "host.h"
#include "image_file.h"
#include "mtd_device.h"
#include "options.h"

namespace envctl {

// The flashes and the file calls come from the host backend.
using host::FlashDevice;
using host::ImageFile;
using host::lock_and_verify;
using host::MtdDevice;
using host::open_no_wait;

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
    FlashDevice *dev = nullptr;

private:
    // The edge between the module's code (built without exceptions) and
    // the backends: nothing thrown below it crosses into the module.
    class Edge : public FlashDevice {
    public:
        std::uint64_t size() const override { return dev->size(); }
        std::uint32_t erasesize() const override { return dev->erasesize(); }
        const std::string &name() const override { return dev->name(); }
        bool has_block_isbad() const override { return dev->has_block_isbad(); }
        int block_isbad(std::int64_t ofs) override;
        int read(std::int64_t from, std::size_t len, std::size_t *retlen, std::uint8_t *buf) override;
        int write(std::int64_t to, std::size_t len, std::size_t *retlen, const std::uint8_t *buf) override;
        int erase(std::uint64_t addr, std::uint64_t len) override;
        int caught(const char *op);

        FlashDevice *dev = nullptr;
#ifdef ENVCTL_TEST_HOOKS
        // Test hooks (the tests' envctl_hooked alone): the offset of a
        // block whose reads fail; blocks whose reads fail for a while, and
        // the reads each has failed so far; a block whose erases fail.
        std::int64_t unreadable = -1;
        host::hooks::ReadFault faults[host::hooks::kMaxReadFaults] = {};
        int failed_reads[host::hooks::kMaxReadFaults] = {};
        int nfaults = 0;
        std::int64_t erase_fails = -1;
        // A failure injected into a read (0: none); *fault set to it.
        int injected_read(std::int64_t from, host::hooks::ReadFault **fault);
#endif
        bool out_of_memory = false;
        std::string failure;  // what else was thrown, and where
    };
    Edge edge_;
    bool installed_ = false;
    friend int backend_failure(const Options &o);
};

// When a backend under the module failed in a way the module only saw as
// a flash error (the image file's own errno, an allocation): reports it
// with its status (8 for the file, 10 for memory) and returns that; 0
// otherwise.
int backend_failure(const Options &o);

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

// What a command works over: the image or device named on the command
// line, opened and installed, the module started over it and, when asked
// for, one of its minors open.  Dropped in the reverse order: the minor
// released, the module shut down, the flash closed.
struct Session {
    // open_flash(), then start_module(): 0, or the status that failed.
    int open(const Options &o, bool writable);
    // The same, then minor `kind` opened with `mode` (a failure: open_error()).
    int open(const Options &o, bool writable, unsigned int kind, unsigned int mode);

    Flash flash;
    Module module;
    Minor minor;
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
// A flash call of the module that failed with `err`: backend_failure() if
// there is one, else status 8 with flash_cause().
int flash_failure(const Options &o, const char *what, int err);

// Sets the erase size of the open image: the given one checked against its
// copies, or the one its copies show (decide_erase_size(); `writable`: for
// a command that writes).
int image_geometry(const Options &o, ImageFile *img, bool writable);

// The blocks the module's last load could not read (they may hold a newer
// copy than the one it took), as "block 2" or "blocks 2, 5"; "" when it
// read every block.
std::string unread_blocks();

// Usage error when a --bad-blocks entry lies past `blocks`.
int check_bad_blocks(const Options &o, int blocks);

}  // namespace envctl
