// The text blocks each header claims in MSGTXT.BBS, and the claims that
// can't be a header's own text.
#include <algorithm>
#include <vector>

#include "msgbase/base_files.h"

namespace {

// Blocks 0..65535: what a 16-bit block number can address.
constexpr std::uint32_t blockLimit = 65536;

TextClaimFault fault_of(const TextClaim& claim, std::uint32_t fileBlocks, std::int64_t other) {
    if (claim.end > blockLimit) return {claim.index, ClaimFault::pastLimit, -1};
    if (claim.end > fileBlocks) return {claim.index, ClaimFault::pastEnd, -1};
    return {claim.index, ClaimFault::shared, other};
}

}  // namespace

std::vector<TextClaimFault> claim_faults(std::vector<TextClaim> claims, std::uint32_t fileBlocks) {
    std::erase_if(claims, [](const TextClaim& c) { return c.end <= c.start; });
    // In the order of their first blocks, a claim shares a block with an
    // earlier one exactly when the furthest end before it lies past its
    // start, and with a later one exactly when the next one starts before
    // its end.
    std::sort(claims.begin(), claims.end(), [](const TextClaim& a, const TextClaim& b) {
        return a.start != b.start ? a.start < b.start : a.index < b.index;
    });
    std::vector<TextClaimFault> faults;
    std::size_t furthest = 0;  // the claim before k that ends last
    for (std::size_t k = 0; k < claims.size(); ++k) {
        const TextClaim& c = claims[k];
        std::int64_t other = -1;
        if (k > 0 && claims[furthest].end > c.start)
            other = claims[furthest].index;
        else if (k + 1 < claims.size() && claims[k + 1].start < c.end)
            other = claims[k + 1].index;
        if (other >= 0 || c.end > fileBlocks) faults.push_back(fault_of(c, fileBlocks, other));
        if (k == 0 || c.end > claims[furthest].end) furthest = k;
    }
    std::sort(faults.begin(), faults.end(),
              [](const TextClaimFault& a, const TextClaimFault& b) { return a.index < b.index; });
    return faults;
}

TextClaim text_claim(std::int64_t index, const HeaderGlance& header) {
    // A deleted message's blocks are no one's.
    if ((header.msgAttr & deletedBit) != 0) return {index, 0, 0};
    return {index, header.startBlock, std::uint32_t{header.startBlock} + header.numBlocks};
}

std::vector<TextClaimFault> text_claim_faults(std::vector<TextClaim> claims) {
    return claim_faults(std::move(claims), textBlocks);
}
