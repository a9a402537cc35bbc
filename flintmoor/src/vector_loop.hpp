// Inner loops built for AVX2 as well where the processor has it, vectorised whatever the build's optimisation
// level (-O2 leaves loops of unknown length scalar).
#pragma once

#define FLINTMOOR_VECTOR_LOOP [[gnu::target_clones("avx2", "default"), gnu::optimize("-fvect-cost-model=dynamic")]]
