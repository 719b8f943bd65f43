// Processor description and the portable record, checked against the
// machine itself (cpuid and /proc/cpuinfo read here independently).
#include "plinth/platform.h"

#include <cpuid.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <set>
#include <string>

#include <gtest/gtest.h>

#include "platform_test_support.h"

namespace {

// Compares what the platform library says of the processor with readings taken here through cpuid,
// /proc/cpuinfo and the compiler's probe, and checks the portable record at fixed byte offsets.
// The speed is measured once per process, so the value set through the environment is tested by
// re-running the binary as a child and searching its output. Regs keeps the registers in a, b, c,
// d order because the brand check copies the struct whole as 16 bytes of text.
struct Regs {
  uint32 a, b, c, d;
};
// Subleaf 0 is asked for explicitly, which matters for leaves such as 4 whose answer depends on
// ECX.
Regs Cpuid(uint32 leaf) {
  Regs r;
  __cpuid_count(leaf, 0, r.a, r.b, r.c, r.d);
  return r;
}

// The 12 characters come in the order EBX, EDX, ECX: "Auth", "enti" and "cAMD" make AuthenticAMD.
std::string Vendor() {
  const Regs r = Cpuid(0);
  char v[13];
  memcpy(v, &r.b, 4);
  memcpy(v + 4, &r.d, 4);
  memcpy(v + 8, &r.c, 4);
  v[12] = '\0';
  return v;
}

TEST(CPUInformation, DescribesThisMachineOnce) {
  const ProcessorInformation& info = GetCPUInformation();
  EXPECT_EQ(&GetCPUInformation(), &info);
  const int64 speed = info.m_Speed;
  EXPECT_EQ(GetCPUInformation().m_Speed, speed);  // measured once, not again
  EXPECT_EQ(info.m_Size, 56);
  EXPECT_GE(speed, 10000000);

  // Counts as /proc/cpuinfo gives them.
  const std::string text = plinth_test::ReadFile("/proc/cpuinfo");
  unsigned logical = 0;
  std::set<long> cores, packages;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(pos, end - pos);
    const size_t colon = line.find(':');
    if (strncasecmp(line.c_str(), "processor", 9) == 0) ++logical;
    if (strncasecmp(line.c_str(), "core id", 7) == 0 && colon != std::string::npos)
      cores.insert(strtol(line.c_str() + colon + 1, nullptr, 10));
    if (strncasecmp(line.c_str(), "physical id", 11) == 0 && colon != std::string::npos)
      packages.insert(strtol(line.c_str() + colon + 1, nullptr, 10));
    pos = end + 1;
  }
  // The sets hold distinct ids, so two packages with core ids 0 to 3 each give 4 * 2 = 8. Without
  // those lines, or when the product wraps to 0 in eight bits, the expected physical count is the
  // logical one.
  const uint8 physical = static_cast<uint8>(cores.size() * packages.size());
  EXPECT_EQ(info.m_nLogicalProcessors, static_cast<uint8>(logical));
  EXPECT_EQ(info.m_nPhysicalProcessors, physical ? physical : static_cast<uint8>(logical));

  EXPECT_EQ(Vendor(), info.m_szProcessorID);
  const Regs leaf1 = Cpuid(1);
  EXPECT_TRUE(info.m_bRDTSC && info.m_bCMOV && info.m_bSSE && info.m_bSSE2);
  EXPECT_FALSE(info.m_b3DNow);
  // These are bits of leaf 1 ECX as the processor reports them; m_bAVX here takes no account of
  // whether the system saves the AVX state, which the feature record tested further down does.
  EXPECT_EQ(info.m_bSSE3, (leaf1.c >> 0) & 1);
  EXPECT_EQ(info.m_bSSE42, (leaf1.c >> 20) & 1);
  EXPECT_EQ(info.m_bAVX, (leaf1.c >> 28) & 1);
  EXPECT_EQ(info.m_bCMPXCHG16B, (leaf1.c >> 13) & 1);
  if (strcasecmp(info.m_szProcessorID, "AuthenticAMD") != 0) {
    EXPECT_FALSE(info.m_bSSE4a);
  }
  EXPECT_FALSE(info.m_bReservedB2 || info.m_bReservedB3 || info.m_bReservedB4 || info.m_bReservedC1);

  // The brand takes leaves 0x80000002 to 0x80000004, 16 bytes each, so the highest extended leaf
  // must be above 0x80000003; the zeroed 49th byte ends the text.
  if (Cpuid(0x80000000u).a > 0x80000003u) {
    char brand[49] = {};
    for (uint32 i = 0; i < 3; ++i) {
      const Regs r = Cpuid(0x80000002u + i);
      memcpy(brand + 16 * i, &r, 16);
    }
    EXPECT_STREQ(info.m_szProcessorBrand, brand);
  } else {
    EXPECT_STREQ(info.m_szProcessorBrand, "Unknown");
  }

  // 8 leaves of 4 registers of 4 bytes. Row i belongs to leaves[i], so row 3 holds leaf 4; the
  // loop must not index a table of another size.
  ASSERT_EQ(info.m_nRawCPUIDTableSize, 128);
  const uint32 leaves[8] = {0, 1, 2, 4, 5, 6, 9, 10};
  for (int i = 0; i < 8; ++i) {
    SCOPED_TRACE(leaves[i]);
    const Regs r = Cpuid(leaves[i]);
    EXPECT_EQ(info.m_pRawCPUIDTable[i][0], r.a);
    EXPECT_EQ(info.m_pRawCPUIDTable[i][2], r.c);
    // Leaf 1 EBX carries the id of the processor we happen to run on.
    if (leaves[i] != 1) {
      EXPECT_EQ(info.m_pRawCPUIDTable[i][1], r.b);
    }
  }
}

TEST(CPUInformation, PortableRecordLayout) {
  const ProcessorInformation& info = GetCPUInformation();
  PortableSystemInformation rec;
  // The pattern exposes bytes the call leaves unwritten, above all in the range 96 to 127, which
  // must come out as zero.
  memset(&rec, 0xAB, sizeof(rec));
  GetPortableSystemInformation(&rec);
  const unsigned char* bytes = reinterpret_cast<const unsigned char*>(&rec);

  auto U32 = [&](size_t off) {
    uint32 v;
    memcpy(&v, bytes + off, 4);
    return v;
  };
  auto U16 = [&](size_t off) {
    uint16 v;
    memcpy(&v, bytes + off, 2);
    return v;
  };
  EXPECT_EQ(U32(0), 0x81716151u);
  EXPECT_EQ(U32(4), 4096u);
  EXPECT_EQ(U16(8), info.m_nLogicalProcessors);
  EXPECT_EQ(U16(10), info.m_nPhysicalProcessors);
  uint64 speed;
  memcpy(&speed, bytes + 16, 8);
  EXPECT_EQ(speed, static_cast<uint64>(info.m_Speed));
  EXPECT_EQ(U16(24), 2);
  EXPECT_EQ(U16(26), 1);
  EXPECT_EQ(U32(28), Cpuid(1).a);
  for (size_t i = 96; i < 128; ++i) EXPECT_EQ(bytes[i], 0) << "byte " << i;

  // Feature bits: the three flag bytes, the third cut to its low two bits.
  const unsigned char* flags = reinterpret_cast<const unsigned char*>(&info) + 4;
  // Flag bytes 0x1B, 0x02 and 0x07 would give 0x1B + 0x200 + 0x30000 = 0x3021B, so bits 18 and up
  // stay clear.
  EXPECT_EQ(U32(12), flags[0] | (flags[1] << 8) | ((flags[2] & 3u) << 16));
  EXPECT_EQ(U32(12) & 0x1Bu, 0x1Bu);  // RDTSC, CMOV, SSE, SSE2; never 3DNow
  EXPECT_EQ(U32(12) & 0xFFFC0000u, 0u);

  EXPECT_EQ(std::string(rec.m_szVendor), std::string(info.m_szProcessorID).substr(0, 15));
  EXPECT_EQ(rec.m_szVendor[15], '\0');
  // strnlen keeps the read inside the 48 characters even if the brand fills them with no
  // terminator.
  EXPECT_EQ(std::string(rec.m_szBrand, strnlen(rec.m_szBrand, 48)),
            std::string(info.m_szProcessorBrand).substr(0, 48));
}

TEST(CPUInformationChild, Speed) {
  // The parent test finds this one by name, so renaming it means changing the filter there; in an
  // ordinary run it is skipped.
  PLINTH_CHILD_ONLY();
  printf("speed=%lld\n", static_cast<long long>(GetCPUInformation().m_Speed));
}

TEST(CPUInformation, SpeedFromEnvironment) {
  const plinth_test::ChildResult r = plinth_test::RunSelf("CPUInformationChild.Speed", {}, {"CPU_MHZ=2400"});
  EXPECT_TRUE(r.Exited0()) << r.out;
  // 2400 MHz is 2400 * 1000000 Hz. A skipped child exits with 0 as well, so this line of output is
  // what shows that the test ran.
  EXPECT_NE(r.out.find("speed=2400000000\n"), std::string::npos) << r.out;
}

}  // namespace

TEST(CPUFeatures, AgreesWithTheCompilersOwnProbe) {
  // The compiler's run-time probe checks the same cpuid bits and the
  // system's XCR0 consent; it is an independent reading of this machine.
  const PlatCPUFeatures* pF = Plat_GetCPUFeatures();
  ASSERT_NE(pF, nullptr);
  EXPECT_EQ(Plat_GetCPUFeatures(), pF);
  EXPECT_EQ(pF->m_nVersion, 1u);
  EXPECT_EQ(pF->m_cbSize, sizeof(PlatCPUFeatures));
  __builtin_cpu_init();
  struct Row {
    const char* pszName;
    bool bProbe;
    // Kept as a uint8 so that a flag holding a value other than 0 or 1 fails the comparison.
    uint8 bOurs;
  };
  const Row rgRows[] = {
      {"sse3", __builtin_cpu_supports("sse3") != 0, pF->m_bSSE3},
      {"ssse3", __builtin_cpu_supports("ssse3") != 0, pF->m_bSSSE3},
      {"sse4.1", __builtin_cpu_supports("sse4.1") != 0, pF->m_bSSE41},
      {"sse4.2", __builtin_cpu_supports("sse4.2") != 0, pF->m_bSSE42},
      {"popcnt", __builtin_cpu_supports("popcnt") != 0, pF->m_bPOPCNT},
      {"aes", __builtin_cpu_supports("aes") != 0, pF->m_bAES},
      {"pclmul", __builtin_cpu_supports("pclmul") != 0, pF->m_bPCLMULQDQ},
      {"avx", __builtin_cpu_supports("avx") != 0, pF->m_bAVX},
      {"avx2", __builtin_cpu_supports("avx2") != 0, pF->m_bAVX2},
      {"fma", __builtin_cpu_supports("fma") != 0, pF->m_bFMA},
      {"bmi", __builtin_cpu_supports("bmi") != 0, pF->m_bBMI1},
      {"bmi2", __builtin_cpu_supports("bmi2") != 0, pF->m_bBMI2},
      {"avx512f", __builtin_cpu_supports("avx512f") != 0, pF->m_bAVX512F},
      {"avx512bw", __builtin_cpu_supports("avx512bw") != 0, pF->m_bAVX512BW},
      {"avx512vl", __builtin_cpu_supports("avx512vl") != 0, pF->m_bAVX512VL},
      {"avx512dq", __builtin_cpu_supports("avx512dq") != 0, pF->m_bAVX512DQ},
      {"avx512cd", __builtin_cpu_supports("avx512cd") != 0, pF->m_bAVX512CD},
  };
  for (const Row& row : rgRows) EXPECT_EQ(row.bOurs, row.bProbe ? 1 : 0) << row.pszName;
  // The fixed description and the new record agree where they overlap.
  const ProcessorInformation& info = GetCPUInformation();
  // With AVX in the processor but its state not saved by the system, the description says 1 and
  // this record must say 0.
  EXPECT_EQ(pF->m_bAVX, info.m_bAVX && pF->m_bOSSavesAVX ? 1 : 0);
  EXPECT_EQ(pF->m_bSSE42, info.m_bSSE42);
  if (pF->m_cbL1Data) {
    EXPECT_GT(pF->m_cbCacheLine, 0u);
  }
}
