// windows.h first: the other Windows headers need it.
// clang-format off
#include <windows.h>
#include <commctrl.h>
#include <objbase.h>
// clang-format on

#include "platform/fault_hook.h"
#include "platform/http.h"
#include "platform/process.h"

void start_platform_services() {
  start_fault_reporter();
  // The themed controls of the manifest, and COM for message boxes.
  INITCOMMONCONTROLSEX controls = {sizeof controls, ICC_STANDARD_CLASSES | ICC_PROGRESS_CLASS};
  InitCommonControlsEx(&controls);
  CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  http_start();
}

void release_platform_services() {
  http_release();
  CoUninitialize();
}
