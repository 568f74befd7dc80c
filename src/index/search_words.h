// A copy in memory of the entries' word vocabulary (store/entries_trigram.h),
// so that a LIKE search for a part of a word, or for one or two letters,
// finds the words holding it and through them the entries, instead of
// reading the text of every entry the trigrams let through.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace lm {

// Reads the vocabulary of the live handle again when none is held or the
// tables' generation is no longer the copy's. Bounded: a vocabulary over
// the bound is not held (searches then narrow by trigrams).
Error RefreshSearchWords();
// Drops the copy (a step of this process made it out of date).
void ForgetSearchWords();

// The term as the word table folds it, when each of its characters is one
// the table keeps inside words and folds in a known way (ASCII letters and
// digits, CJK ideographs); "" otherwise.
std::string FoldedWordTerm(std::string_view term);

struct WordNarrowing {
  int64_t generation = 0;  // the copy's: the search holds only while it is current
  std::string match;       // full-text match of the words holding the term; "" when none does
};
// The words of the copy that hold `term`. None without a copy, for a term
// FoldedWordTerm refuses, or when so many words or rows hold it that
// narrowing by them would cost more than it saves.
std::optional<WordNarrowing> SearchWordsHolding(std::string_view term);

}  // namespace lm
