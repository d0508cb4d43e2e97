#pragma once
// The job chains of the data converters: each builder opens the input,
// creates the installer jobs, links them into a work order and assigns it to
// the job controller, then returns; the jobs run later on the pools and
// their failures come back through the status queue.
//
//   raw        read -> [dcmp] -> [cmpr] -> writ
//   ogg        read -> [dcmp] -> ogwa -> [cmpr] -> writ
//   copypatch  read -> [dcmp] -> ptch -> [cmpr] -> writ
//   patch      read -> [dcmp] -> psup, which assigns
//              [read -> [dcmp]] -> ptch -> (read -> [dcmp] -> ptch)* -> [cmpr] -> writ
//   tqxcopy    read -> blke -> writ, or the raw chain
//
// dcmp only for a source stored compressed, cmpr only for a target that
// compresses. A builder that fails leaves no job behind.

#include <cstdint>
#include <functional>
#include <vector>

#include "Engine/InstallerJobController.h"
#include "Repack/RepackRecords.h"

using ChainBuilder = InstallerStatus (*)(uint32_t& foundArchive, uint32_t outputFlags,
                                         InstallerJobController& controller, const RepackInputs& inputs,
                                         const RepackOutput& output, const RepackContext& context);

InstallerStatus BuildPassthroughChain(uint32_t& foundArchive, uint32_t outputFlags, InstallerJobController& controller,
                                      const RepackInputs& inputs, const RepackOutput& output,
                                      const RepackContext& context);
InstallerStatus BuildOggChain(uint32_t& foundArchive, uint32_t outputFlags, InstallerJobController& controller,
                              const RepackInputs& inputs, const RepackOutput& output, const RepackContext& context);
InstallerStatus BuildCopyPatchChain(uint32_t& foundArchive, uint32_t outputFlags, InstallerJobController& controller,
                                    const RepackInputs& inputs, const RepackOutput& output,
                                    const RepackContext& context);
InstallerStatus BuildPatchChain(uint32_t& foundArchive, uint32_t outputFlags, InstallerJobController& controller,
                                const RepackInputs& inputs, const RepackOutput& output, const RepackContext& context);
InstallerStatus BuildTesselCopyChain(uint32_t& foundArchive, uint32_t outputFlags, InstallerJobController& controller,
                                     const RepackInputs& inputs, const RepackOutput& output,
                                     const RepackContext& context);

// For tests: sees the job types of every work order a builder or a patch
// set-up job assigns, in job order (empty to stop watching). Called on the
// assigning thread.
using WorkOrderObserver = std::function<void(const std::vector<uint32_t>& jobTypes)>;
void SetWorkOrderObserver(WorkOrderObserver observer);
