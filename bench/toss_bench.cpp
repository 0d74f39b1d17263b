// Throughput of two steps of the transfers on a node in a temporary folder:
// adding a stored message's text to the board, and the fix-up of the
// recipient lines of a message the export has made in memory.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "config/config.h"
#include "msgbase/msgbase.h"
#include "storedmsg/storedmsg.h"
#include "storedmsg/transfer/transfer.h"

namespace fs = std::filesystem;

namespace {

fs::path make_node() {
    char pattern[] = "/tmp/talvorn-bench-XXXXXX";
    const fs::path root = mkdtemp(pattern);
    fs::create_directory(root / "gate");
    fs::create_directory(root / "ra");
    std::ofstream(root / "ra" / "MSGINFO.BBS", std::ios::binary) << std::string(406, '\0');
    init_settings();
    settings.folderNumber = 5;
    settings.raDir = (root / "ra").string() + "/";
    settings.networkDir = (root / "gate").string() + "/";
    settings.systemAddress = {1, 234, 5, 0};
    settings.gateAddress = {1, 234, 99, 0};
    return root;
}

// The text of a stored message of about textBytes bytes, its "to:" line
// first.
std::string message_text(std::size_t textBytes) {
    std::string text = "to: first.last@example.com\r";
    while (text.size() < textBytes) text += "A line of an ordinary message text.\r";
    return text;
}

MsgHeader stored_header() {
    MsgHeaderBytes bytes{};
    std::string_view("uucp").copy(reinterpret_cast<char*>(bytes.data()), 4);
    std::string_view("23 Nov 91  09:15:42").copy(reinterpret_cast<char*>(bytes.data()) + 144, 19);
    return decode_msg_header(bytes);
}

void AddToMsgbase(benchmark::State& state) {
    const fs::path root = make_node();
    const std::string text = message_text(static_cast<std::size_t>(state.range(0)));
    const MsgHeader header = stored_header();
    open_msgbase(true);
    for (auto _ : state) {
        AddsAhead ahead;  // each add is made before the next is planned
        add_to_msgbase(plan_add(static_cast<std::int64_t>(text.size()), header, ahead), text, header);
        // The base holds at most 32767 messages and 65,536 text blocks.
        if (info_record().highMsgNum > 30000 || freeBlock > 65536 - 300) {
            state.PauseTiming();
            platform::close_all_files();
            std::ofstream(root / "ra" / "MSGINFO.BBS", std::ios::binary) << std::string(406, '\0');
            // The base makes the four files it misses in small letters.
            for (const char* name : {"msgidx.bbs", "msgtoidx.bbs", "msghdr.bbs", "msgtxt.bbs"})
                fs::remove(root / "ra" / name);
            open_msgbase(true);
            state.ResumeTiming();
        }
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
    platform::close_all_files();
    fs::remove_all(root);
}
BENCHMARK(AddToMsgbase)->Arg(200)->Arg(4000)->Arg(60000);

// The fix-up rewrites the text in place, so each round starts from a fresh
// copy; the copy is timed with it (a small part beside the fix-up).
void FixRecipientLine(benchmark::State& state) {
    const fs::path root = make_node();
    const std::string original = message_text(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        std::string text = original;
        bool rewritten = false;
        benchmark::DoNotOptimize(fix_recipient_line(text, rewritten));
        benchmark::DoNotOptimize(text.data());
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
    fs::remove_all(root);
}
BENCHMARK(FixRecipientLine)->Arg(200)->Arg(4000)->Arg(60000);

}  // namespace

BENCHMARK_MAIN();
