// Throughput of the two transfer phases on a node in a temporary folder:
// adding stored messages to the board, and exporting waiting board messages.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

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

void write_stored_message(const fs::path& path, std::size_t textBytes) {
    std::string bytes(190, '\0');
    bytes.replace(0, 4, "uucp");
    bytes.replace(144, 19, "23 Nov 91  09:15:42");
    std::string text = "to: first.last@example.com\r";
    while (text.size() < textBytes) text += "A line of an ordinary message text.\r";
    std::ofstream(path, std::ios::binary) << bytes << text;
}

void AddToMsgbase(benchmark::State& state) {
    const fs::path root = make_node();
    const fs::path msg = root / "gate" / "1.MSG";
    write_stored_message(msg, static_cast<std::size_t>(state.range(0)));
    open_msgbase(true);
    for (auto _ : state) {
        platform::File* file = platform::open_file(msg.string(), "r+b");
        read_msg_header(file);
        platform::seek_to(file, 190);
        add_to_msgbase(file, msgHeader);
        platform::close_file(file);
        // The base holds at most 32767 messages and 65,536 text blocks.
        if (infoRecord.highMsgNum > 30000 || freeBlock > 65536 - 300) {
            state.PauseTiming();
            platform::close_all_files();
            std::ofstream(root / "ra" / "MSGINFO.BBS", std::ios::binary) << std::string(406, '\0');
            for (const char* name : {"MSGIDX.BBS", "MSGTOIDX.BBS", "MSGHDR.BBS", "MSGTXT.BBS"})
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

void CollectAndFixUp(benchmark::State& state) {
    const fs::path root = make_node();
    const fs::path msg = root / "gate" / "1.msg";
    for (auto _ : state) {
        state.PauseTiming();
        write_stored_message(msg, static_cast<std::size_t>(state.range(0)));
        state.ResumeTiming();
        benchmark::DoNotOptimize(fix_recipient_line(msg.string()));
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
    fs::remove_all(root);
}
BENCHMARK(CollectAndFixUp)->Arg(200)->Arg(4000)->Arg(60000);

}  // namespace

BENCHMARK_MAIN();
