// The templates of the shell's own pages, the error page and the session-close page: the
// texts their producers use, each built once from its stored lines.
#pragma once

#include <string>

namespace agn::templates {

const std::string& error_text();
const std::string& session_close_text();

}  // namespace agn::templates
