// The lidar: its reproducible noise and its measurement along the beam.
#include "sim/lidar_animator.h"
#include "support/null_device.h"

#include <gtest/gtest.h>

#include <vector>

using namespace irr;

namespace {

TEST(Lidar_noise, MinimalStandardGenerator)
{
    Clidar_noise n(0.0, 50.0);
    EXPECT_EQ(n.next_raw(), 16807u);
    EXPECT_EQ(n.next_raw(), 282475249u);
    EXPECT_EQ(n.next_raw(), 1622650073u);
    u32 x = 0;
    for (int i = 3; i < 10000; ++i) {
        x = n.next_raw();
        ASSERT_GE(x, 1u);
        ASSERT_LE(x, 2147483646u);
    }
    // The generator's published check: its 10000th output from a seed of 1.
    EXPECT_EQ(x, 1043618065u);
}

TEST(Lidar_noise, FirstFourVariatesAreTheSameOnEveryLibrary)
{
    Clidar_noise n(0.0, 50.0);
    const double expected[4] = {-6.098, -54.341, 34.214, -53.759};
    for (double e : expected)
        EXPECT_NEAR(n.next_normal(), e, 0.0005);
}

// Drawn in batches, the noise is the same numbers in the same order, whatever the batch sizes:
// across batches of the generator's attempts, with a half-used pair left over, and with a
// mean and deviation that round differently.
TEST(Lidar_noise, BatchesDrawTheSameNumbers)
{
    for (const double mean : {0.0, 0.3}) {
        Clidar_noise one(mean, 17.5), batched(mean, 17.5);
        for (const std::size_t count : {0, 1, 2, 3, 1, 31, 32, 33, 0, 1081, 5, 64, 65, 1080, 2}) {
            std::vector<double> got(count + 1, -1.0);
            batched.next_normals(got.data(), count);
            for (std::size_t i = 0; i < count; ++i)
                ASSERT_EQ(got[i], one.next_normal()) << "mean " << mean << ", batch of " << count << ", draw " << i;
            ASSERT_EQ(got[count], -1.0) << "written past the batch";
            ASSERT_EQ(batched.state, one.state);
            ASSERT_EQ(batched.has_cached, one.has_cached);
        }
        // Single draws go on where the batches left off.
        for (int i = 0; i < 5; ++i)
            ASSERT_EQ(batched.next_normal(), one.next_normal());
    }
}

// A wall one metre ahead of a sensor node; the engine's own query finds it.
class Lidar_scene : public ::testing::Test {
protected:
    void SetUp() override
    {
        device_ = test_support::create_null_device();
        smgr_ = device_->getSceneManager();
        scene::IMesh* cube = smgr_->getGeometryCreator()->createCubeMesh(core::vector3df(100, 1000, 1000));
        wall_ = smgr_->addMeshSceneNode(cube, 0, 1, core::vector3df(1050, 0, 0)); // face at x = 1000
        scene::ITriangleSelector* sel = smgr_->createTriangleSelector(cube, wall_);
        wall_->setTriangleSelector(sel);
        sel->drop();
        cube->drop();
        sensor_ = smgr_->addEmptySceneNode();
        smgr_->getRootSceneNode()->updateAbsolutePosition();
        wall_->updateAbsolutePosition();
        sensor_->updateAbsolutePosition();
    }
    void TearDown() override { device_->drop(); }

    IrrlichtDevice* device_ = nullptr;
    scene::ISceneManager* smgr_ = nullptr;
    scene::IMeshSceneNode* wall_ = nullptr;
    scene::ISceneNode* sensor_ = nullptr;
};

TEST_F(Lidar_scene, HitsAddNoiseToTheGeometricDistance)
{
    Clidar_animator lidar(smgr_->getSceneCollisionManager(), 1);
    const double noise[4] = {-6.098, -54.341, 34.214, -53.759};
    for (double n : noise) {
        lidar.animateNode(sensor_, 0);
        EXPECT_NEAR(lidar.distance, 1000 + n, 0.001);
    }
}

TEST_F(Lidar_scene, AMissReadsZeroAndKeepsTheNoiseSequence)
{
    Clidar_animator lidar(smgr_->getSceneCollisionManager(), 1);
    lidar.animateNode(sensor_, 0);
    sensor_->setRotation(core::vector3df(0, 180, 0)); // facing away
    sensor_->updateAbsolutePosition();
    lidar.animateNode(sensor_, 0);
    EXPECT_EQ(lidar.distance, 0);
    sensor_->setRotation(core::vector3df(0, 0, 0));
    sensor_->updateAbsolutePosition();
    lidar.animateNode(sensor_, 0);
    EXPECT_NEAR(lidar.distance, 1000 - 54.341, 0.001); // the second variate, not the third

    Clidar_animator other_mask(smgr_->getSceneCollisionManager(), 2);
    other_mask.animateNode(sensor_, 0);
    EXPECT_EQ(other_mask.distance, 0);
}

TEST_F(Lidar_scene, NearWallCanReadNegativeAndBeyondRangeIsAMiss)
{
    wall_->setPosition(core::vector3df(80, 0, 0)); // face 30 mm ahead
    wall_->updateAbsolutePosition();
    Clidar_animator lidar(smgr_->getSceneCollisionManager(), 1);
    lidar.animateNode(sensor_, 0);
    lidar.animateNode(sensor_, 0);
    EXPECT_NEAR(lidar.distance, 30 - 54.341, 0.001);

    wall_->setPosition(core::vector3df(6100, 0, 0)); // face at 6050: past the 6000 mm beam
    wall_->updateAbsolutePosition();
    lidar.animateNode(sensor_, 0);
    EXPECT_EQ(lidar.distance, 0);
}

TEST_F(Lidar_scene, CloneRestartsTheSequence)
{
    Clidar_animator lidar(smgr_->getSceneCollisionManager(), 1);
    lidar.animateNode(sensor_, 0);
    Clidar_animator* clone = static_cast<Clidar_animator*>(lidar.createClone(sensor_));
    EXPECT_EQ(clone->id_bit_mask, 1);
    EXPECT_EQ(clone->distance, 0);
    clone->animateNode(sensor_, 0);
    EXPECT_NEAR(clone->distance, 1000 - 6.098, 0.001);
    clone->drop();
}

} // namespace
