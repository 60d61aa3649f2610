// The decrypting stream over arbitrary bytes: PAT, PMT with the CA descriptor, CAT, rights-URL
// table, key stream messages and payload decryption, read in requests of a size the input picks.

#include "FuzzKeys.h"
#include "FuzzSupport.h"
#include "QelCryptoInterface.h"
#include "QelDecryptingInputStream.h"

namespace {

void CountUrls(void* user_data, const QEL_RightsUrls*) { ++*static_cast<int*>(user_data); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::Input input(data, size);
    const ZPR_Size chunk = 1 + input.Word() % 8192;
    ZPR_Ref<ZPR_InputStream> source = fuzz::MemoryInput(input.Rest());
    if (!source) return 0;

    QEL_KeyMap* keys = nullptr;
    if (QEL_KeyMap_Create(&keys) != ZPR_SUCCESS) return 0;
    QEL_KeyMap_SetKey(keys, fuzz::kContentId, fuzz::kDrmKey);
    const QEL_KeyLookup lookup = QEL_KeyMap_GetKeyLookup(keys);
    QEL_CryptoInterface* crypto = nullptr;
    if (QEL_SoftwareCryptoInterface_Create(lookup.user_data, lookup.function, &crypto) == ZPR_SUCCESS) {
        int tables = 0;
        const QEL_RightsUrlCallback callback{&tables, CountUrls};
        ZPR_Ref<ZPR_InputStream> stream;
        if (QEL_BbtsDecryptingInputStream_Create(source.get(), *crypto, &callback, stream.out()) == ZPR_SUCCESS) {
            fuzz::Drain(stream.get(), chunk);
        }
        stream.Reset();
        QEL_SoftwareCryptoInterface_Destroy(crypto);
    }
    QEL_KeyMap_Destroy(keys);
    return 0;
}
