// A mount namespace of the run's own, so that what the run mounts cannot outlive it.
#pragma once

namespace kelo {

// Moves this process into a new mount namespace whose mounts reach no other namespace
// (mounts made elsewhere later still show here). Whatever the run mounts from then on
// is unmounted by the kernel when the last process of the run ends, however it ends: a
// killed run leaves no boot partition mounted behind it. Returns false, changing
// nothing that matters, where the system cannot do it.
[[nodiscard]] bool MountsDieWithProcess();

}  // namespace kelo
