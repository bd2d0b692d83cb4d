/*
 * Picks the candidate nearest to a mistyped word and wraps it in a suggestion. did_you_mean asks
 * closest, which scores the candidates one by one through edit_distance unless the word is a
 * prefix; nothing is kept between calls.
 */
#include "cli/did_you_mean.h"

#include <algorithm>
#include <optional>

namespace agn {

namespace {

// Insertions, deletions and substitutions that turn a into b.
std::size_t edit_distance(std::string_view a, std::string_view b) {
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    // One row serves the whole table: diagonal saves the previous round's row[j - 1], which this
    // round has overwritten.
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

std::optional<std::string> closest(std::string_view word,
                                   const std::vector<std::string>& candidates) {
  const auto bare = [](std::string_view w) {
    return w.substr(std::min(w.find_first_not_of('-'), w.size()));
  };
  const std::string_view key = bare(word);
  // A word of dashes alone would count as a prefix of every candidate.
  if (key.empty()) return std::nullopt;
  constexpr std::size_t most_edits = 2;
  std::optional<std::string> best;
  // Here 6: two edits with differing dashes score 5 and pass, three edits score at least 6 and
  // fail.
  std::size_t best_score = 2 * most_edits + 2;  // what no candidate close enough reaches
  for (const std::string& candidate : candidates) {
    const std::string_view other = bare(candidate);
    const std::size_t edits = other.starts_with(key) ? 0 : edit_distance(key, other);
    const bool same_dashes = word.starts_with('-') == candidate.starts_with('-');
    const std::size_t score = 2 * edits + (same_dashes ? 0 : 1);
    // Strictly less, so the earlier candidate wins an equal score.
    if (score < best_score) {
      best = candidate;
      best_score = score;
    }
  }
  return best;
}

}  // namespace

std::string did_you_mean(std::string_view word, const std::vector<std::string>& candidates) {
  const auto meant = closest(word, candidates);
  return meant ? " (did you mean \"" + *meant + "\"?)" : std::string();
}

}  // namespace agn
