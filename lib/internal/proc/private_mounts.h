// A mount namespace of the run's own, so that what the run mounts cannot outlive it, and
// a handle on the namespace the run was started in for what must happen where its caller
// sees it.
#pragma once

namespace kelo {

// Moves this process into a new mount namespace whose mounts reach no other namespace
// (mounts made elsewhere later still show here). Whatever the run mounts from then on
// is unmounted by the kernel when the last process of the run ends, however it ends: a
// killed run leaves no boot partition mounted behind it. Returns false, changing
// nothing that matters, where the system cannot do it; OwnMountNamespace() then tells
// whether the namespace was made and only its propagation could not be changed.
[[nodiscard]] bool MountsDieWithProcess();

// The process left the namespace it was started in (whether or not its propagation
// could be changed).
[[nodiscard]] bool OwnMountNamespace();

// Called in a child before exec: moves it back into the namespace the run was started
// in, with the root and working directory it had there. True when the child is there
// (also when the run never left it).
[[nodiscard]] bool EnterCallerMountNamespace();

}  // namespace kelo
