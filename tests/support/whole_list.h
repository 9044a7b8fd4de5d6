// whole_list.h - the promise as the proof harnesses check it, on the whole
// list and not on one name's last value: every acknowledged save's list is
// the list of the save acknowledged before it plus its edit (the open's
// list), and a load, once the flash reads again, gives the last
// acknowledged list whole.
//
// A save that returned 0 fixes the expectation.  A save that failed may or
// may not have stored its copy: its list is accepted too, until the next
// load says which, and the expectation then follows that load.  A refused
// save (-EAGAIN) writes no copy, so it leaves the expectation as it was.
//
// The harnesses give every save a fresh value (fresh_edit below), so that
// two saves never write the same list unless a test means them to, and a
// list built on an older one than the last acknowledged shows.
#pragma once

#include <string>
#include <vector>

namespace wholelist {

// The names a series of saves goes round: save n sets name n mod kNames
// to a value holding n, so the list changes with every save and keeps the
// last kNames saves' values side by side.  A harness that loads after
// every save needs no more; one that loads after several saves takes more
// names than it makes saves between two loads (`names`), or a lost edit
// could be written over again before it looks.
constexpr int kNames = 4;

// Whether a list lost fails the run (the harnesses count them in their
// figures, lists_lost=, either way).  Off only for a store under repair.
constexpr bool kStrict = true;

inline std::string fresh_name(long n, int names = kNames) { return "v" + std::to_string(n % names); }
inline std::string fresh_line(long n, int names = kNames) { return fresh_name(n, names) + "=" + std::to_string(n); }

// The expectation over lists of type L (anything with ==).  The harness
// keeps its own list of each open, begun from the last acknowledged list
// and edited as the module's is, and never takes the module's list for it:
// a module that saved on an older list than the last acknowledged one
// (one it loaded while the newest copy could not be read) must show.
template <class L>
class Expect {
public:
    explicit Expect(const L &first) : acked_(first), open_(first) {}

    // A fresh open: its list is the last acknowledged one (a load since the
    // last failed save has said which that is).
    void begin_open() { open_ = acked_; }
    // The open's list, for the harness to apply each save's edit to.
    L &list() { return open_; }

    // The save of the open's list returned `r`; `refused`: it was refused,
    // so stored nothing.  Either way the open keeps its edits, as the
    // module's open does.
    void saved(int r, bool refused)
    {
        if (r == 0) {
            acked_ = open_;
            maybe_.clear();
        } else if (!refused) {
            maybe_.push_back(open_);
        }
    }

    // Whether a load's list keeps the promise: the last acknowledged list,
    // or that of a failed save after it.  The expectation then follows the
    // load.  A failed check leaves the expectation as it was, so a single
    // loss is not counted again at every later load.
    bool loaded(const L &got)
    {
        checks_++;
        failed_one_ = false;
        if (got == acked_) {
            maybe_.clear();
            return true;
        }
        for (const auto &m : maybe_)
            if (got == m) {
                acked_ = got;
                maybe_.clear();
                failed_one_ = true;
                return true;
            }
        losses_++;
        return false;
    }

    // After a loss the harness carries on from what the flash holds.
    void reset(const L &now)
    {
        acked_ = now;
        open_ = now;
        maybe_.clear();
    }

    const L &acked() const { return acked_; }
    // The last load gave the list of a save that had failed.
    bool loaded_a_failed_save() const { return failed_one_; }
    long checks() const { return checks_; }
    long losses() const { return losses_; }

private:
    L acked_, open_;
    std::vector<L> maybe_;
    long checks_ = 0, losses_ = 0;
    bool failed_one_ = false;
};

}  // namespace wholelist
