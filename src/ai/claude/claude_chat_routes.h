#pragma once

// The Claude chat routes that act in one conversation at a time: a new conversation with its
// first message, and Remote Control brought to a wanted state.

#include "ai/claude/claude_new_chat.h"
#include "ai/claude/claude_remote_control.h"
#include "base/clock.h"

namespace td::ai {

// The owner of those routes' waits: how they look for a new page and confirm Remote Control, and
// the clock the waits run on. entry/ makes one for the program; a test makes its own.
class ClaudeChats {
 public:
  struct Options {
    NewChatTiming new_chat{};
    RemoteControlTiming remote_control{};
  };
  struct Boundaries {
    base::Clock& clock;
    // The editor's frames it reads and types in, and the extension that opens a new conversation:
    // entry hands the program's, a test its own.
    webview::FrameBus frames{};
    ExtensionClient extension{};
  };
  // With the product's values (g++ 12 takes no default argument of a nested type with member
  // initialisers inside its class).
  explicit ClaudeChats(Boundaries boundaries) : ClaudeChats(boundaries, Options{}) {}
  ClaudeChats(Boundaries boundaries, Options options) : boundaries_(boundaries), options_(options) {}
  ClaudeChats(const ClaudeChats&) = delete;
  ClaudeChats& operator=(const ClaudeChats&) = delete;

  base::Clock& clock() const { return boundaries_.clock; }
  const webview::FrameBus& frames() const { return boundaries_.frames; }
  const ExtensionClient& extension() const { return boundaries_.extension; }
  const Options& options() const { return options_; }

 private:
  Boundaries boundaries_;
  const Options options_;
};

// Puts the handlers behind the catalogued routes; they serve `chats`, which outlives them.
void install_claude_chat_routes(ClaudeChats& chats);

}  // namespace td::ai
