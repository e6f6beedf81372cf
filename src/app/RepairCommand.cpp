/*
 * Passes each named file to the supplied repairer in turn and prints one line for it, finished
 * recordings on standard output and the rest on standard error, where one failure makes the exit
 * status 1 without stopping the files after it.
 */
#include "app/RepairCommand.h"

#include "app/TerminalText.h"

#include "platform/Error.h"
#include "platform/RecordingRepair.h"

#include <iostream>

namespace tarvo::cli {

int repair(const std::vector<std::string>& files, const RecordingRepairer& repairOne)
{
    int status = 0;
    for (const std::string& name : files) {
        const std::string file = printable(name);  // the name as typed may hold control characters
        try {
            switch (repairOne(name)) {
            case RepairOutcome::repaired:
                std::cout << "已修复：" << file << std::endl;
                break;
            case RepairOutcome::alreadyFinished:
                std::cout << "无需修复，已是完整的录屏：" << file << std::endl;
                break;
            case RepairOutcome::notOurs:
                std::cerr << "未修复：" << file << "：不是Tarvo录屏未完成的录屏文件，未做任何改动" << std::endl;
                status = 1;
                break;
            case RepairOutcome::busy:
                std::cerr << "未修复：" << file << "：另一个Tarvo录屏正在写入这个文件" << std::endl;
                status = 1;
                break;
            }
        } catch (...) {
            // Caught inside the loop so the next file is still tried. The message says the file is
            // unchanged, so a repairer that throws must have left it that way.
            std::cerr << "未修复：" << file << "：" << describe(std::current_exception()) << "，文件保持原样"
                      << std::endl;
            status = 1;
        }
    }
    return status;
}

}  // namespace tarvo::cli
