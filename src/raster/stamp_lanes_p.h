// The blend of the tile blit on 16-bit lanes, written once for every vector
// width. It is included (deliberately without an include guard) into one
// namespace per instruction set, after that namespace has defined V and the
// lane operations below for its register type: GCC compiles a function with
// the target options of the region it is defined in, and an SSE2 template
// instantiated for AVX2 registers could not inline the AVX2 operations.
//
// Lane operations the including namespace provides (V holds 16-bit lanes, one
// pixel per four lanes): zero(), splat(short), add(V, V), sub(V, V),
// mullo(V, V), shr8(V), eq(V, V), min(V, V), bit_or / bit_and / bit_andnot,
// and alpha(V), each pixel's alpha lane broadcast to its four lanes.

// round(a * b / 255) per lane for a, b <= 255: the same rounding as mul_lanes.
[[gnu::always_inline]] inline V mul255(V a, V b) {
  const V t = add(mullo(a, b), splat(0x80));
  return shr8(add(t, shr8(t)));
}

// The blit's arithmetic on the pixels of one register: the same integer
// arithmetic as the scalar loop. The source alpha is broadcast to its pixel's
// lanes, and a pixel the scalar loop skips (tile alpha 0, a tinted alpha that
// rounds to 0, coverage 0) keeps its bytes. For an opaque source the blend
// reduces to the plain copy.
template <bool kTint, bool kOpaqueTint, bool kMask>
[[gnu::always_inline]] inline V blend_lanes(V s, V d, V tint, V ta, V cov) {
  V px;
  if constexpr (kOpaqueTint) {
    px = mul255(tint, alpha(s));
  } else if constexpr (kTint) {
    px = mul255(tint, mul255(alpha(s), ta));
  } else {
    px = s;
  }
  V skip = eq(alpha(px), zero());
  if constexpr (kMask) {
    skip = bit_or(skip, eq(cov, zero()));
    px = mul255(px, cov);
  }
  const V a = alpha(px);
  const V dk = mul255(d, sub(splat(255), a));
  const V na = add(a, alpha(dk));
  const V out = min(na, add(px, dk));
  return bit_or(bit_and(skip, d), bit_andnot(skip, out));
}
