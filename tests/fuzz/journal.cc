// Properties of the install's journal on any bytes as its text: reading
// reads nothing outside what it is given (the sanitizers watch); a text it
// accepts is exactly the text the writer makes of what it read, so no
// journal means two things; and what the writer makes of the moves it read
// reads back the same.
#include "update/journal.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tests/fuzz/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::vector<JournalMove> moves;
  if (!parse_journal(text, &moves)) return 0;
  const std::string context = fuzz_show(text);
  FUZZ_CHECK_EQ(journal_text(moves), std::string(text), context);
  std::vector<JournalMove> again;
  FUZZ_CHECK_EQ(parse_journal(journal_text(moves), &again), true, context);
  FUZZ_CHECK_EQ(again.size(), moves.size(), context);
  for (size_t i = 0; i < moves.size(); ++i) {
    FUZZ_CHECK_EQ(again[i].from, moves[i].from, context);
    FUZZ_CHECK_EQ(again[i].to, moves[i].to, context);
    FUZZ_CHECK_EQ(again[i].backup, moves[i].backup, context);
    FUZZ_CHECK(!moves[i].from.empty() && !moves[i].to.empty());
  }
  return 0;
}
