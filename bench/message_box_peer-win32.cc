// The start-up benchmark's peer on Windows: the least a program can do to
// ask one question, one MessageBoxW, with the updater's manifest.
#include <windows.h>

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) {
  MessageBoxW(nullptr, L"Does this peer start as fast as the updater?", L"Peer question",
              MB_YESNO | MB_ICONQUESTION);
  return 0;
}
