// Lookup in the generation's model table.
#include <cstring>

#include "ScannerModels.h"

const ModelTraits* FindModelTraits(const char* name)
{
    for (unsigned i = 0; name && i < ModelTraitsCount; ++i) {
        if (std::strcmp(ModelTraitsTable[i].szName, name) == 0)
            return &ModelTraitsTable[i];
    }
    return nullptr;
}
