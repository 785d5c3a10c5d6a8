#include <signal.h>
#include <stdio.h>
#include <termios.h>
#include <unistd.h>

#include "base/text.h"
#include "config/config.h"

namespace vorn {

LineReader stdin_reader(STDIN_FILENO);

namespace {

constexpr char kSecretMask[] = "********";

// Terminal settings to put back if a signal ends the process while an
// answer is being typed without echo.
struct termios g_saved_termios;

void RestoreTerminalAndDie(int sig) {
  tcsetattr(STDIN_FILENO, TCSANOW, &g_saved_termios);
  signal(sig, SIG_DFL);
  raise(sig);
}

// Turns the terminal's echo off for the life of the object (the line feed
// is still echoed, so the next prompt starts on a new line). Does nothing
// unless standard input is a terminal. Settings are changed without
// flushing, so answers typed ahead are kept.
class EchoOff {
 public:
  explicit EchoOff(bool wanted) {
    if (!wanted || !isatty(STDIN_FILENO)) return;
    if (tcgetattr(STDIN_FILENO, &g_saved_termios) != 0) return;
    struct sigaction sa = {};
    sa.sa_handler = RestoreTerminalAndDie;
    sigemptyset(&sa.sa_mask);
    for (int i = 0; i < kSignals; ++i) sigaction(kSignalList[i], &sa, &old_[i]);
    struct termios quiet = g_saved_termios;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    quiet.c_lflag |= ECHONL;
    active_ = tcsetattr(STDIN_FILENO, TCSANOW, &quiet) == 0;
    if (!active_) RestoreHandlers();
  }
  ~EchoOff() {
    if (!active_) return;
    tcsetattr(STDIN_FILENO, TCSANOW, &g_saved_termios);
    RestoreHandlers();
  }
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;

 private:
  static constexpr int kSignals = 4;
  static constexpr int kSignalList[kSignals] = {SIGINT, SIGTERM, SIGHUP,
                                                SIGQUIT};
  void RestoreHandlers() {
    for (int i = 0; i < kSignals; ++i)
      sigaction(kSignalList[i], &old_[i], nullptr);
  }
  bool active_ = false;
  struct sigaction old_[kSignals] = {};
};

}  // namespace

std::string PromptField(const std::string& prompt, const std::string& current,
                        bool optional, bool secret) {
  std::string text = prompt;
  if (current.empty()) {
    text += ": ";
  } else {
    text += " [" + (secret ? std::string(kSecretMask) : current) + "]";
    text += optional ? " (- to clear): " : ": ";
  }
  std::string line;
  {
    // Echo goes off before the prompt shows, so nothing typed after it
    // can appear on the screen.
    EchoOff quiet(secret);
    fwrite(text.data(), 1, text.size(), stdout);
    fflush(stdout);
    stdin_reader.ReadLine(&line);
  }
  std::string_view answer = TrimSpace(line);
  if (answer.empty()) return current;
  if (optional && answer == "-") return "";
  return std::string(answer);
}

}  // namespace vorn
