/*
 * Scans the text once, byte by byte, gluing plain, escaped and quoted pieces into the current word
 * until an unquoted blank or the end of the text closes it.
 */
#include "config/ssm/shell_words.h"

namespace config::ssm {

core::Result<std::vector<std::string>> SplitShellWords(std::string_view command) {
  std::vector<std::string> words;
  std::string word;
  bool in_word = false;
  size_t i = 0;
  auto at_end = [&] { return i >= command.size(); };
  while (!at_end()) {
    char c = command[i++];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      if (in_word) words.push_back(std::move(word));
      word.clear();
      in_word = false;
      continue;
    }
    // Set before the character is looked at, so an empty pair of quotes still makes a word: a '' b
    // gives three words, the second one empty.
    in_word = true;
    if (c == '\\') {
      if (at_end()) return core::Error("a backslash ends the text");
      word.push_back(command[i++]);
    } else if (c == '\'') {
      size_t close = command.find('\'', i);
      if (close == std::string_view::npos) {
        return core::Error("a single quote is not closed");
      }
      word.append(command.substr(i, close - i));
      i = close + 1;
    } else if (c == '"') {
      for (;;) {
        if (at_end()) return core::Error("a double quote is not closed");
        char d = command[i++];
        if (d == '"') break;
        // Before any other character the backslash is kept, so \n inside double quotes stays as
        // two characters.
        if (d == '\\' && !at_end() && (command[i] == '"' || command[i] == '\\')) d = command[i++];
        word.push_back(d);
      }
    } else {
      word.push_back(c);
    }
  }
  if (in_word) words.push_back(std::move(word));
  return words;
}

}  // namespace config::ssm
