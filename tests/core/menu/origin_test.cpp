/*
 * Checks the text origin_label gives for each origin kind: server, local, and media followed by
 * its device.
 */
#include "core/menu/origin.hpp"

#include <gtest/gtest.h>

namespace brannix {
namespace {

TEST(OriginLabel, Table) {
  EXPECT_EQ(origin_label(Origin::server()), "server");
  EXPECT_EQ(origin_label(Origin::local("/some/where")), "local");
  EXPECT_EQ(origin_label(Origin::media("sda1", "/run/brannixos-media/sda1")), "media sda1");
}

}  // namespace
}  // namespace brannix
