// mtd.cpp - the flash part of the seam: the table of installed devices
// and the handles env_get_mtd_device() hands out over them.
#include <map>
#include <mutex>

#include "flash.h"
#include "state.h"

// The seam's flash handle: one per env_get_mtd_device call, freed by
// env_put_mtd_device (so AddressSanitizer catches a use after the put).
struct env_mtd {
    host::FlashDevice *dev;
    int num;
};

namespace {

struct Table {
    std::mutex mu;
    std::map<int, host::FlashDevice *> devices;
    int users = 0;
};

Table &table() { return host::detail::state<Table>(); }

}  // namespace

extern "C" {

struct env_mtd *env_get_mtd_device(int num) {
    Table &t = table();
    std::lock_guard<std::mutex> g(t.mu);
    auto it = t.devices.find(num);
    if (it == t.devices.end())
        return nullptr;
    ++t.users;
    return new env_mtd{it->second, num};
}

int env_mtd_find_by_name(const char *name, int *num) {
    Table &t = table();
    std::lock_guard<std::mutex> g(t.mu);
    int count = 0;
    for (const auto &[n, dev] : t.devices) {  // in ascending order of number
        if (dev->name() != name)
            continue;
        if (!count++)
            *num = n;
    }
    return count;
}

void env_put_mtd_device(struct env_mtd *mtd) {
    if (!mtd)
        return;
    Table &t = table();
    {
        std::lock_guard<std::mutex> g(t.mu);
        --t.users;
    }
    delete mtd;
}

env_u64 env_mtd_size(const struct env_mtd *mtd) { return mtd->dev->size(); }
env_u32 env_mtd_erasesize(const struct env_mtd *mtd) { return mtd->dev->erasesize(); }
const char *env_mtd_name(const struct env_mtd *mtd) { return mtd->dev->name().c_str(); }

int env_mtd_block_isbad(struct env_mtd *mtd, env_s64 ofs) {
    if (!mtd->dev->has_block_isbad())
        return 0;
    return mtd->dev->block_isbad(ofs);
}

int env_mtd_read(struct env_mtd *mtd, env_s64 from, env_size_t len, env_size_t *retlen, env_u8 *buf) {
    int r = mtd->dev->read(from, len, retlen, buf);
    // Corrected bit flips: the buffer holds the stored bytes.  Only
    // uncorrectable errors and real failures reach the module, as in the
    // Linux backend.
    return r == -host::kEUCLEAN ? 0 : r;
}

int env_mtd_write(struct env_mtd *mtd, env_s64 to, env_size_t len, env_size_t *retlen, const env_u8 *buf) {
    return mtd->dev->write(to, len, retlen, buf);
}

int env_mtd_erase(struct env_mtd *mtd, struct env_erase_info *instr) {
    return mtd->dev->erase(instr->addr, instr->len);
}

}  // extern "C"

namespace host {

void install_mtd(int num, FlashDevice *dev) {
    Table &t = table();
    std::lock_guard<std::mutex> g(t.mu);
    if (dev)
        t.devices[num] = dev;
    else
        t.devices.erase(num);
}

int mtd_users() {
    Table &t = table();
    std::lock_guard<std::mutex> g(t.mu);
    return t.users;
}

}  // namespace host
