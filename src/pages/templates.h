// The stored lines of the launch page templates (the error and session-close templates are
// the shell's: shell/fixed_pages.h). Each template is the array of its lines, so that
// trailing blanks and tab lines survive every editor; the producers join them with CR LF.
#pragma once

#include <string>

namespace agn::templates {

// The template texts, each built once from its stored lines.
const std::string& legacy_activex_text();
const std::string& erp_activex_text();
const std::string& hr_activex_text();
const std::string& xbap_text(int producer_number);

}  // namespace agn::templates
