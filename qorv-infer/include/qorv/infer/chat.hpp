// Chat turns and their templates, and the joining of token pieces into valid UTF-8 text: what generation
// needs that does not touch a model.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qorv::infer {

// The speaker of a chat turn.
enum class Role : std::uint8_t { System, User, Assistant };

// One chat turn.
struct ChatMessage {
    Role role = Role::User;
    std::string text;
};

// The chat text of a conversation for a model's architecture: the "gemma4" turn template, the older gemma
// template (system text folded into the next user turn) or ChatML; with `add_generation_prompt` the text ends
// with the opening of the model's turn.
std::string format_chat(std::string_view architecture, const std::vector<ChatMessage>& messages,
                        bool add_generation_prompt);

// A piece of a chat text: the template's own text, or a message's text.
struct ChatPart {
    std::string text;
    bool from_template = false;
};

// The chat text of `format_chat` as pieces in order, adjacent pieces of one origin joined.
std::vector<ChatPart> chat_parts(std::string_view architecture, const std::vector<ChatMessage>& messages,
                                 bool add_generation_prompt);

// The control-token texts the templates write themselves.
const std::vector<std::string_view>& chat_template_markers();

// Appends a token piece to the pending bytes and returns the text that is complete: everything when the bytes
// are valid UTF-8; the valid start when only an unfinished sequence ends them (kept pending); otherwise all of
// it with each invalid sequence replaced by U+FFFD.
std::string push_piece(std::string& pending, std::string_view piece);

// The pending bytes as text, invalid sequences replaced by U+FFFD; empties them.
std::string flush_pieces(std::string& pending);

}  // namespace qorv::infer
