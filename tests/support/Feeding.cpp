/*
 * Offers one picture again and again, pausing 500 microseconds between tries, and reads a refusal
 * from the drop count rising around the append within one queue task.
 */
#include "support/Feeding.h"

#include <chrono>
#include <thread>

namespace tarvo::test {

int appendWhenTaken(MovieWriter& writer, const SampleBuffer::Ptr& picture)
{
    for (int refused = 0;; ++refused) {
        const bool dropped = writer.queue().sync([&] {
            const auto before = writer.dropped();
            writer.append(picture, StreamOutputType::screen);
            return writer.dropped() > before;
        });
        if (!dropped)
            return refused;
        std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
}

}  // namespace tarvo::test
