// Chat templates and the joining of token pieces.
#include <gtest/gtest.h>

#include "qorv/infer/chat.hpp"

namespace qorv::infer {
namespace {

// Two system texts in a row keep only the later one, "S", which is trimmed and put before the next
// user text with a blank line between; a system text with no user turn after it is dropped, and
// the assistant's role is written as model.
TEST(FormatChat, GemmaFoldsThePendingSystemTextIntoTheNextUserTurn) {
    const std::vector<ChatMessage> messages = {
        {Role::System, "  first system  "}, {Role::System, "S"}, {Role::User, " Q\n"},
        {Role::Assistant, " R "},           {Role::User, "Q2"},  {Role::System, "never written"},
    };
    EXPECT_EQ(format_chat("gemma3", messages, true),
              "<bos><start_of_turn>user\nS\n\nQ<end_of_turn>\n<start_of_turn>model\nR<end_of_turn>\n"
              "<start_of_turn>user\nQ2<end_of_turn>\n<start_of_turn>model\n");
    // Without the generation prompt the text ends with the last turn's end marker; this name is
    // also formatted with the gemma template.
    EXPECT_EQ(format_chat("gemma-embedding", {{Role::User, "x"}}, false), "<bos><start_of_turn>user\nx<end_of_turn>\n");
}

TEST(FormatChat, Gemma4TrimsEachTurn) {
    const std::vector<ChatMessage> messages = {
        {Role::System, " \t S \n"}, {Role::User, "Q"}, {Role::Assistant, "\u00a0A\u3000"}};
    // Trimming here also removes the no-break space and the ideographic space, and the system text
    // gets a turn of its own.
    EXPECT_EQ(format_chat("gemma4", messages, true),
              "<bos><|turn>system\nS<turn|>\n<|turn>user\nQ<turn|>\n<|turn>model\nA<turn|>\n<|turn>model\n");
    // No messages and no prompt leave only the begin marker.
    EXPECT_EQ(format_chat("gemma4", {}, false), "<bos>");
}

TEST(FormatChat, ChatMLKeepsTextsAsTheyAre) {
    // An empty name takes the ChatML form, which adds no begin marker.
    EXPECT_EQ(format_chat("", {{Role::User, "  Q  "}}, false), "<|im_start|>user\n  Q  <|im_end|>\n");
    EXPECT_EQ(format_chat("qwen2", {{Role::System, "S "}, {Role::Assistant, "A"}}, true),
              "<|im_start|>system\nS <|im_end|>\n<|im_start|>assistant\nA<|im_end|>\n<|im_start|>assistant\n");
    // "Gemma" in another case is not the gemma template.
    EXPECT_EQ(format_chat("Gemma", {}, true), "<|im_start|>assistant\n");
}

// A push returns text only up to the last complete UTF-8 sequence, keeping an unfinished tail in
// `pending`; bytes that can never form a character each become U+FFFD, as the surrogate lead
// shows.
TEST(Pieces, JoinsSplitSequencesAndReplacesInvalidBytes) {
    struct Case {
        const char* name;
        std::vector<std::string> pieces;
        std::vector<std::string> texts;  // what each push returns
        std::string flushed;
    };
    const std::vector<Case> cases = {
        {"e acute split in two", {"\xC3", "\xA9"}, {"", "\xC3\xA9"}, ""},
        {"lone continuation byte", {"\xA9"}, {"\xEF\xBF\xBD"}, ""},
        {"lone lead byte then flush", {"a\xC3"}, {"a"}, "\xEF\xBF\xBD"},
        {"four bytes in three pieces", {"x\xF0\x9F", "\x98", "\x80y"}, {"x", "", "\xF0\x9F\x98\x80y"}, ""},
        {"unfinished sequence broken by ASCII",
         {"\xE2\x82", "A"},
         {"",
          "\xEF\xBF\xBD"
          "A"},
         ""},
        {"invalid byte before an unfinished end",
         {"\xFF"
          "a\xC3"},
         {"\xEF\xBF\xBD"
          "a\xEF\xBF\xBD"},
         ""},
        {"surrogate lead is not unfinished", {"\xED\xA0"}, {"\xEF\xBF\xBD\xEF\xBF\xBD"}, ""},
        {"plain text", {"ab", "", "c"}, {"ab", "", "c"}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // One holder per case, carried across its pushes.
        std::string pending;
        for (std::size_t i = 0; i < c.pieces.size(); ++i)
            EXPECT_EQ(push_piece(pending, c.pieces[i]), c.texts[i]) << "piece " << i;
        // Flushing turns any bytes still held into U+FFFD and empties the holder.
        EXPECT_EQ(flush_pieces(pending), c.flushed);
        EXPECT_TRUE(pending.empty());
    }
}

}  // namespace
}  // namespace qorv::infer
