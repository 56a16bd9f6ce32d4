// dialogview: shows a dialog of a resource script as the model draws it,
// for a person to try (Close or Cancel end it), or writes its screenshot.
//
//   dialogview settings/movapanl.rc 187 [--language 0x407] [--screenshot out.png]

#include <commctrl.h>

#include <CLI/CLI.hpp>
#include <cstdio>

#include "platform/sim/desktop.h"
#include "platform/sim/dispatcher.h"
#include "platform/sim/machine.h"
#include "platform/sim/window_face.h"

namespace {

// Dialog procedure that ends the dialog with the button's id when IDOK or IDCANCEL arrives, so the
// dialog call returns a nonzero result. Returning TRUE for WM_INITDIALOG and FALSE for everything
// else leaves all other handling to the default dialog behaviour.
INT_PTR CALLBACK EndOnButtons(HWND dialog, UINT message, WPARAM wParam, LPARAM) {
  if (message == WM_INITDIALOG) return TRUE;
  if (message == WM_COMMAND && (LOWORD(wParam) == IDOK || LOWORD(wParam) == IDCANCEL))
    return EndDialog(dialog, LOWORD(wParam));
  return FALSE;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App cli("Show a dialog of a resource script as the model draws it");
  std::string script;
  int dialogId = 0;
  std::string language = "0x409";
  std::string screenshot;
  cli.add_option("script", script, "the .rc file")->required();
  cli.add_option("dialog", dialogId, "the dialog's resource id")->required();
  cli.add_option("--language", language, "the UI language id, such as 0x407 for German");
  cli.add_option("--screenshot", screenshot, "write the dialog to this PNG file and end");
  CLI11_PARSE(cli, argc, argv);

  sim::ui::ParseResult parsed = sim::ui::LoadResourceScript(script);
  if (!parsed.ok) {
    std::fprintf(stderr, "%s\n", parsed.error.c_str());
    return 1;
  }
  if (!sim::ui::WindowFace::DisplayAvailable()) {
    std::fprintf(stderr, "dialogview: no X display (try xvfb-run for --screenshot)\n");
    return 1;
  }
  sim::MachineOptions options;
  options.clock = sim::ClockMode::RealTime;
  sim::Machine machine(options);
  auto& desktop = sim::ui::Desktop::Of(machine);
  // Base 0 lets std::stoul take "0x407" as hex as well as a plain decimal id.
  desktop.SetUserLanguage(static_cast<LANGID>(std::stoul(language, nullptr, 0)));
  HINSTANCE module = desktop.LoadModule(parsed.script);

  INT_PTR result = 0;
  // DialogBoxParamW blocks on this thread until EndDialog, so result stays 0 while the dialog is
  // open and is set only once the call returns.
  sim::SimulatedThread app(machine, [&] {
    INITCOMMONCONTROLSEX controls{sizeof(controls), ICC_WIN95_CLASSES};
    InitCommonControlsEx(&controls);
    result = DialogBoxParamW(module, MAKEINTRESOURCEW(dialogId), nullptr, EndOnButtons, 0);
  });
  sim::ui::WindowFace face(desktop);
  // Waits for the dialog's window to appear, or for the call to return without one, giving up
  // after 5 * sim::kSecond.
  machine.RunUntil([&] { return !desktop.TopLevelWindows().empty() || result != 0; }, 5 * sim::kSecond,
                   10 * sim::kMillisecond);
  // With no window the dialog was never made, so the thread has finished and result holds what
  // DialogBoxParamW returned.
  if (desktop.TopLevelWindows().empty()) {
    app.Join();
    std::fprintf(stderr, "dialogview: dialog %d could not be made (%d)\n", dialogId, static_cast<int>(result));
    return 1;
  }
  // Takes the first top-level window as the dialog; only this thread creates windows here.
  HWND dialog = desktop.TopLevelWindows().front();
  if (!screenshot.empty()) {
    // The screenshot is taken only if WaitShown succeeds, because && stops at the first false.
    bool written = face.WaitShown(dialog) && face.Screenshot(dialog, screenshot);
    // Escape reaches EndOnButtons as IDCANCEL and ends the dialog; without it, Join below would
    // wait forever.
    desktop.PressKey(dialog, VK_ESCAPE);
    app.Join();
    if (!written) std::fprintf(stderr, "dialogview: cannot write %s\n", screenshot.c_str());
    return written ? 0 : 1;
  }
  // In the interactive case this blocks until the person presses Close or Cancel.
  app.Join();
  return 0;
}
