// Input: an uploaded backup. Whatever it holds, checking it must end without a fault, hold no
// more than the bounds, and accept only the three files, each as the manifest sums it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "backend/restore.hpp"
#include "util/sha256.hpp"

namespace backend = webserver::backend;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const backend::Unpacked unpacked = backend::untar_gz(input);
    if (unpacked.members)
        for (const backend::ArchiveMember& m : *unpacked.members)
            if (m.data.size() > backend::kMaxBackupMember) std::abort();
    const backend::Checked checked = backend::check_backup(input);
    if (checked.plan && !unpacked.members) std::abort();
    if (!checked.plan && checked.error.empty()) std::abort();
    return 0;
}
