// state.h - how the host backend's services keep their state (internal).
#pragma once

namespace host {
namespace detail {

// One service's state: made on first use and never destroyed, so module
// code (or a test) may still use the seam while the process exits.
template <class T>
T &state()
{
    static T *s = new T;
    return *s;
}

}  // namespace detail
}  // namespace host
