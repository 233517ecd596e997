#include "update/journal.h"

namespace {

const char kHeader[] = "updater moves 1";
const char kEnd[] = "end";

void append_escaped(std::string* out, std::string_view text) {
  for (char c : text) {
    if (c == '\\') {
      *out += "\\\\";
    } else if (c == '\t') {
      *out += "\\t";
    } else if (c == '\n') {
      *out += "\\n";
    } else {
      *out += c;
    }
  }
}

bool unescape(std::string_view text, std::string* out) {
  out->clear();
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') {
      *out += text[i];
      continue;
    }
    if (++i == text.size()) return false;
    switch (text[i]) {
      case '\\':
        *out += '\\';
        break;
      case 't':
        *out += '\t';
        break;
      case 'n':
        *out += '\n';
        break;
      default:
        return false;
    }
  }
  return true;
}

}  // namespace

std::string journal_text(const std::vector<JournalMove>& moves) {
  std::string text = std::string(kHeader) + "\n";
  for (const JournalMove& move : moves) {
    append_escaped(&text, move.from);
    text += '\t';
    append_escaped(&text, move.to);
    text += '\t';
    append_escaped(&text, move.backup);
    text += '\n';
  }
  return text + kEnd + "\n";
}

bool parse_journal(std::string_view text, std::vector<JournalMove>* moves) {
  moves->clear();
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    size_t end = text.find('\n');
    if (end == std::string_view::npos) return false;  // cut short mid-line
    lines.push_back(text.substr(0, end));
    text.remove_prefix(end + 1);
  }
  if (lines.size() < 2 || lines.front() != kHeader || lines.back() != kEnd) return false;
  for (size_t i = 1; i + 1 < lines.size(); ++i) {
    std::string_view line = lines[i];
    size_t first = line.find('\t');
    size_t second = first == std::string_view::npos ? first : line.find('\t', first + 1);
    if (second == std::string_view::npos || line.find('\t', second + 1) != std::string_view::npos) {
      return false;
    }
    JournalMove move;
    if (!unescape(line.substr(0, first), &move.from) ||
        !unescape(line.substr(first + 1, second - first - 1), &move.to) ||
        !unescape(line.substr(second + 1), &move.backup) || move.from.empty() || move.to.empty()) {
      return false;
    }
    moves->push_back(move);
  }
  return true;
}
