// Chat templates and the joining of token pieces into text.
#include "qorv/infer/chat.hpp"

#include "base/text.hpp"

namespace qorv::infer {

namespace {

// The role's name in the gemma templates ("model" for the assistant) or in ChatML ("assistant").
std::string_view role_name(Role role, bool gemma) {
    switch (role) {
        case Role::System:
            return "system";
        case Role::User:
            return "user";
        case Role::Assistant:
            break;
    }
    return gemma ? "model" : "assistant";
}

// Builds a chat text as pieces, each marked as the template's own text or a message's text.
class PartsBuilder {
public:
    void tpl(std::string_view text) { add(text, true); }
    void msg(std::string_view text) { add(text, false); }
    std::vector<ChatPart> take() { return std::move(parts_); }

private:
    void add(std::string_view text, bool from_template) {
        if (text.empty())
            return;
        if (!parts_.empty() && parts_.back().from_template == from_template)
            parts_.back().text += text;
        else
            parts_.push_back({std::string(text), from_template});
    }
    std::vector<ChatPart> parts_;
};

// The "gemma4" template: "<bos>", then one "<|turn>" block per message with its trimmed text.
void gemma4_chat(PartsBuilder& out, const std::vector<ChatMessage>& messages, bool add_generation_prompt) {
    out.tpl("<bos>");
    for (const ChatMessage& m : messages) {
        out.tpl("<|turn>");
        out.tpl(role_name(m.role, true));
        out.tpl("\n");
        out.msg(base::trim_white_space(m.text));
        out.tpl("<turn|>\n");
    }
    if (add_generation_prompt)
        out.tpl("<|turn>model\n");
}

// The older gemma template: a system text waits for the next user turn and is written at its start.
void gemma_chat(PartsBuilder& out, const std::vector<ChatMessage>& messages, bool add_generation_prompt) {
    out.tpl("<bos>");
    std::string_view pending_system;
    bool has_pending = false;
    for (const ChatMessage& m : messages) {
        const std::string_view text = base::trim_white_space(m.text);
        switch (m.role) {
            case Role::System:
                pending_system = text;
                has_pending = true;
                break;
            case Role::User:
                out.tpl("<start_of_turn>user\n");
                if (has_pending) {
                    out.msg(pending_system);
                    out.tpl("\n\n");
                }
                out.msg(text);
                out.tpl("<end_of_turn>\n");
                has_pending = false;
                break;
            case Role::Assistant:
                out.tpl("<start_of_turn>model\n");
                out.msg(text);
                out.tpl("<end_of_turn>\n");
                break;
        }
    }
    if (add_generation_prompt)
        out.tpl("<start_of_turn>model\n");
}

// ChatML: no beginning marker, texts as they are.
void chatml_chat(PartsBuilder& out, const std::vector<ChatMessage>& messages, bool add_generation_prompt) {
    for (const ChatMessage& m : messages) {
        out.tpl("<|im_start|>");
        out.tpl(role_name(m.role, false));
        out.tpl("\n");
        out.msg(m.text);
        out.tpl("<|im_end|>\n");
    }
    if (add_generation_prompt)
        out.tpl("<|im_start|>assistant\n");
}

// How the bytes from the first ill-formed sequence on look: `valid` is the length of the well-formed start;
// `unfinished` says the rest is the beginning of a sequence that more bytes could still complete.
struct Utf8Check {
    std::size_t valid = 0;
    bool unfinished = false;
};

Utf8Check check_utf8(std::string_view bytes) {
    std::size_t i = 0;
    while (i < bytes.size()) {
        const std::size_t length = base::utf8_sequence_length(bytes, i);
        if (length == 0)
            return {i, base::is_unfinished_utf8(bytes.substr(i))};
        i += length;
    }
    return {i, false};
}

}  // namespace

std::vector<ChatPart> chat_parts(std::string_view architecture, const std::vector<ChatMessage>& messages,
                                 bool add_generation_prompt) {
    PartsBuilder out;
    if (architecture.starts_with("gemma4"))
        gemma4_chat(out, messages, add_generation_prompt);
    else if (architecture.starts_with("gemma"))
        gemma_chat(out, messages, add_generation_prompt);
    else
        chatml_chat(out, messages, add_generation_prompt);
    return out.take();
}

std::string format_chat(std::string_view architecture, const std::vector<ChatMessage>& messages,
                        bool add_generation_prompt) {
    std::string text;
    for (const ChatPart& part : chat_parts(architecture, messages, add_generation_prompt))
        text += part.text;
    return text;
}

const std::vector<std::string_view>& chat_template_markers() {
    static const std::vector<std::string_view> markers = {
        "<bos>", "<|turn>", "<turn|>", "<start_of_turn>", "<end_of_turn>", "<|im_start|>", "<|im_end|>",
    };
    return markers;
}

std::string push_piece(std::string& pending, std::string_view piece) {
    pending.append(piece);
    const Utf8Check check = check_utf8(pending);
    if (check.valid == pending.size() || !check.unfinished)
        return flush_pieces(pending);
    std::string text = pending.substr(0, check.valid);
    pending.erase(0, check.valid);
    return text;
}

std::string flush_pieces(std::string& pending) {
    std::string text = base::lossy_utf8(pending);
    pending.clear();
    return text;
}

}  // namespace qorv::infer
