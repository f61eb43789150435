// qemu_insn_count.cpp - counts the guest instructions a program ran under
// qemu user emulation, from qemu's own log, for a machine where no tool
// counts i686 instructions natively (valgrind's i686 tools do not run
// under qemu-i386).
//
//   qemu-i386 -d in_asm,exec,nochain -D /dev/stdout PROGRAM ARG... | qemu_insn_count [TOP [BLOCKS]]
//
// in_asm lists every translation block (its address, its function and its
// instructions) when qemu translates it; exec, with chaining off, logs
// every time a block runs. The sum of the sizes of the blocks run is the
// instruction count. A `rep` string instruction runs as a block of one
// instruction per iteration and is counted so, separately as well.
// Prints the total and the TOP (default 12) functions by count, and the
// BLOCKS (default 0) blocks that ran the most instructions.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace {

struct block {
    uint32_t insns;
    uint32_t fn;
    bool rep;
    uint64_t runs;
};

} // namespace

int main(int argc, char **argv) {
    const size_t top = argc > 1 ? (size_t)atoi(argv[1]) : 12;
    const size_t top_blocks = argc > 2 ? (size_t)atoi(argv[2]) : 0;
    std::unordered_map<uint32_t, block> blocks;
    std::unordered_map<std::string, uint32_t> fn_ids;
    std::vector<std::string> fn_names;
    std::vector<uint64_t> fn_insns;
    auto fn_id = [&](const std::string &name) {
        auto it = fn_ids.find(name);
        if (it != fn_ids.end()) return it->second;
        uint32_t id = (uint32_t)fn_names.size();
        fn_ids.emplace(name, id);
        fn_names.push_back(name);
        fn_insns.push_back(0);
        return id;
    };

    // The block being listed by in_asm, if any.
    bool open = false;
    uint32_t open_pc = 0;
    block cur = {0, 0, false, 0};
    auto close = [&] {
        if (open && cur.insns) {
            auto it = blocks.find(open_pc);
            if (it != blocks.end()) cur.runs = it->second.runs; // translated again
            blocks[open_pc] = cur;
        }
        open = false;
    };

    uint64_t total = 0, rep_iterations = 0, unknown = 0;
    char line[4096];
    while (fgets(line, sizeof line, stdin)) {
        if (line[0] == '0' && line[1] == 'x' && open) {
            // "0x08049570:  8d 4c 24 04   leal 4(%esp), %ecx"
            char *end;
            uint32_t pc = (uint32_t)strtoul(line + 2, &end, 16);
            if (*end != ':') continue;
            if (cur.insns == 0) open_pc = pc;
            cur.insns++;
            if (strstr(end, "rep")) cur.rep = true;
        } else if (strncmp(line, "IN:", 3) == 0) {
            close();
            std::string name(line + 3);
            while (!name.empty() && (name.back() == '\n' || name.back() == ' ')) name.pop_back();
            while (!name.empty() && name.front() == ' ') name.erase(0, 1);
            open = true;
            cur = {0, fn_id(name), false, 0};
        } else if (strncmp(line, "Trace ", 6) == 0) {
            close();
            // "Trace 0: 0x7f5c2802e880 [00000000/08049570/104000b3/00000200] main"
            const char *p = strchr(line, '[');
            const char *slash = p ? strchr(p, '/') : nullptr;
            if (!slash) continue;
            uint32_t pc = (uint32_t)strtoul(slash + 1, nullptr, 16);
            auto it = blocks.find(pc);
            if (it == blocks.end()) {
                unknown++;
                continue;
            }
            total += it->second.insns;
            it->second.runs++;
            fn_insns[it->second.fn] += it->second.insns;
            if (it->second.rep) rep_iterations++;
        } else {
            close();
        }
    }

    printf("instructions %llu (rep string iterations %llu, blocks not listed %llu)\n", (unsigned long long)total,
           (unsigned long long)rep_iterations, (unsigned long long)unknown);
    std::vector<std::pair<uint64_t, uint32_t>> order;
    for (uint32_t i = 0; i < fn_names.size(); i++) order.push_back({fn_insns[i], i});
    std::sort(order.rbegin(), order.rend());
    for (size_t i = 0; i < order.size() && i < top && order[i].first; i++)
        printf("%14llu %5.1f%%  %s\n", (unsigned long long)order[i].first,
               total ? 100.0 * (double)order[i].first / (double)total : 0.0, fn_names[order[i].second].c_str());
    std::vector<std::pair<uint64_t, uint32_t>> hot;
    for (const auto &b : blocks) hot.push_back({b.second.runs * b.second.insns, b.first});
    std::sort(hot.rbegin(), hot.rend());
    for (size_t i = 0; i < hot.size() && i < top_blocks && hot[i].first; i++) {
        const block &b = blocks[hot[i].second];
        printf("%14llu  0x%08x  %3u insns x %llu  %s\n", (unsigned long long)hot[i].first, hot[i].second, b.insns,
               (unsigned long long)b.runs, fn_names[b.fn].c_str());
    }
    return 0;
}
