// Inner loops built for AVX2 as well where the processor has it, vectorised whatever the build's optimisation
// level (-O2 leaves loops of unknown length scalar). Sanitizer and fuzz builds take one plain copy: the
// sanitizers' runtimes don't survive the resolver that picks a clone at load time.
#pragma once

#if defined(FLINTMOOR_PLAIN_LOOPS)
#define FLINTMOOR_VECTOR_LOOP
#else
#define FLINTMOOR_VECTOR_LOOP [[gnu::target_clones("avx2", "default"), gnu::optimize("-fvect-cost-model=dynamic")]]
#endif
