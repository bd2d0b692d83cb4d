// What the program's standard error is connected to, which decides how it writes there.
// Declared once; platform/posix/ and platform/win32/ implement it.
#pragma once

namespace agn {

// A terminal, so a person watches it: progress lines are drawn there. POSIX isatty, Windows
// _isatty.
bool standard_error_is_terminal();

// The system journal, which stamps each line with its own time: JOURNAL_STREAM names the
// device and inode of standard error. Windows has no such journal: never.
bool standard_error_is_journal();

}  // namespace agn
