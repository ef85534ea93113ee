// What the identities of the POSIX layer share with the replacement of a
// tree file: whether the caller passes over the modes of other users'
// files. Defined in identities.cpp.
#pragma once

namespace posix {

// Whether the process may write where file modes would not let it: the
// superuser, or a process with CAP_DAC_OVERRIDE in effect (also where
// that cannot be read).
bool passes_over_file_modes();

}  // namespace posix
