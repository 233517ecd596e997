// The demo's application on Windows. Its version is the text after the last
// "DEMO-VERSION " in its own file, which the demo appends, so that one build
// serves as 1.0 and as 1.1. It shows that version in a box until the box is
// closed, and notes each start in the file named by DEMO_STARTS.
#include <windows.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

namespace {

std::string own_version() {
  wchar_t path[MAX_PATH];
  DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
  if (length == 0 || length == MAX_PATH) return "?";
  std::ifstream in(path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t at = bytes.rfind("DEMO-VERSION ");
  if (at == std::string::npos) return "?";
  size_t start = at + 13, end = bytes.find_first_of("\r\n", start);
  return bytes.substr(start, end - start);
}

std::wstring wide(const std::string& text) {
  int size = MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, nullptr, 0);
  std::wstring out(size > 0 ? size - 1 : 0, L'\0');
  if (size > 1) MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, &out[0], size);
  return out;
}

}  // namespace

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) {
  std::string version = own_version();
  const char* starts = getenv("DEMO_STARTS");
  if (starts != nullptr) {
    std::ofstream log(starts, std::ios::app);
    log << version << ' ' << GetCurrentProcessId() << '\n';
  }
  std::wstring text = wide("Demo " + version + " is running");
  MessageBoxW(nullptr, text.c_str(), L"Demo", MB_OK | MB_ICONINFORMATION);
  return 0;
}
