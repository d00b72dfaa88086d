// NVM records with the four edge values the Wellisk models read (1/600 inch).
#pragma once

#include "lld1.h"

inline NVMDATA Edges(int16_t leadingFront, int16_t sideFront, int16_t leadingRear, int16_t sideRear)
{
    NVMDATA nvm = {};
    nvm.LeadingEgdeADFFrontPage = leadingFront;
    nvm.SideEdgeADFFrontPage = sideFront;
    nvm.LeadingEdgeADFRearPage = leadingRear;
    nvm.SideEdgeADFRearPage = sideRear;
    nvm.SN[0] = 'S';  // a byte that only a zeroed record loses
    return nvm;
}
