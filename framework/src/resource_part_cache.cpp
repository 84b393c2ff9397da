#include "fw/resource_part_cache.h"

CResourcePartCache::~CResourcePartCache() { Clear(); }

void CResourcePartCache::Clear() noexcept { entries.clear(); }
