/*
 * Makes a System V shared-memory segment, attaches it here and in the X server, and has the server
 * write pictures into it. Removal is marked only after both have attached, because
 * markForRemoval() drops the id that attaching needs. ShmImage ends the server's attachment, while
 * the mapping in this process lasts until the last holder of memory() lets go.
 */
#include "platform/x11/ShmImage.h"

#include "platform/Error.h"

#include <sys/ipc.h>
#include <sys/shm.h>

#include <cerrno>
#include <cstring>

namespace tarvo::x11 {

ShmMemory::ShmMemory(std::size_t bytes)
    : bytes_(bytes)
{
    id_ = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
    if (id_ < 0)
        throw PlatformError(std::string("无法分配抓图共享内存（") + std::strerror(errno) + "）");
    void* address = shmat(id_, nullptr, 0);
    if (address == reinterpret_cast<void*>(-1)) {
        // Saved first, since the shmctl in markForRemoval() can change errno. The removal is
        // explicit because a constructor that throws gets no destructor call.
        const int error = errno;
        markForRemoval();
        throw PlatformError(std::string("无法映射抓图共享内存（") + std::strerror(error) + "）");
    }
    data_ = static_cast<uint8_t*>(address);
}

ShmMemory::~ShmMemory()
{
    markForRemoval();
    shmdt(data_);
}

void ShmMemory::markForRemoval()
{
    // Clearing the id makes a second call, such as the destructor's, do nothing.
    if (id_ >= 0)
        shmctl(id_, IPC_RMID, nullptr);
    id_ = -1;
}

ShmImage::ShmImage(XcbConnection& x, std::size_t bytes)
    : x_(x)
{
    if (!x.hasShm())
        throw PlatformError("X 服务器不支持共享内存抓图（MIT-SHM）");
    memory_ = std::make_shared<ShmMemory>(bytes);
    segment_ = xcb_generate_id(x.get());
    xcb_generic_error_t* error = xcb_request_check(
        x.get(), xcb_shm_attach_checked(x.get(), segment_, static_cast<uint32_t>(memory_->id()), 0));
    // Both sides are attached (or the server refused): nobody else needs to find it.
    memory_->markForRemoval();
    if (error) {
        std::free(error);
        throw PlatformError("X 服务器无法使用抓图共享内存（MIT-SHM 连接失败，可能是远程显示）");
    }
}

ShmImage::~ShmImage()
{
    xcb_shm_detach(x_.get(), segment_);
    xcb_flush(x_.get());
}

bool ShmImage::grab(xcb_drawable_t drawable, int16_t x, int16_t y, uint16_t width, uint16_t height)
{
    // A 1920 × 1080 grab needs 8,294,400 bytes; one that exceeds the segment is refused before a
    // request is sent.
    if (static_cast<std::size_t>(width) * height * 4 > size())
        return false;
    // The reply follows the server's write, so waiting for it is what makes the pixels ready to
    // read.
    auto r = reply<xcb_shm_get_image_reply_t>(
        x_.get(), xcb_shm_get_image_reply,
        xcb_shm_get_image(x_.get(), drawable, x, y, width, height, ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP, segment_, 0));
    return r != nullptr;
}

}  // namespace tarvo::x11
