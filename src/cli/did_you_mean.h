// The word a mistyped option, subcommand or setting most likely meant, as the messages of the
// command line and the config file offer it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace agn {

// " (did you mean \"CANDIDATE\"?)" for the candidate the word most likely meant: dashes
// aside, one that starts with the word or is at most two edits from it, a tie going to the
// candidate written with dashes as the word is. Empty when none is that close.
std::string did_you_mean(std::string_view word, const std::vector<std::string>& candidates);

}  // namespace agn
