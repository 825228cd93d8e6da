# How long the longest tests take, in seconds (a quiet run of the build with
# warnings as errors on an 8-core machine, the black-box tests sixteen at a
# time). CTest starts the costliest tests first; on a fresh tree, which has
# no timings of its own yet, the longest would otherwise start in the order
# they are listed and the last of them end a run alone. Once a tree has run
# its tests, CTest orders by the times it measured itself. A name that is
# no longer a test is passed over.
set(vantorel_test_costs
    Drive.AKilometreOfRoadInModeZero 129
    Leveling.HomingLevellingSensorErrorAndLowSupply 114
    Client.AWriteIsTakenRefusedOrNotKnown 88
    Stranger.FloodOfDistinctWritesKeepsTheLogsHistory 80
    Abuse.WellBehavedClientServedWithinASecondForAMinute 79
    Recording.KilledDaemonLeavesWholeLinesAndItsRunningTotals 78
    OpticalHead.ScannersLockOnTheSimulatedMirrorsAndAFailureIsNoSuccess 73
    OpticalHead.HaltDuringARestartStands 72
    Stranger.UserInterfaceKeepsItsPortsAndIsServedInTime 72
    RunScript.FreshSandboxReadinessRecordingAndStop 63
    DiagnosticPorts.PortsSurviveManyClientsSlowReadersAndGarbage 58
    HandOverTable.LaterRequestsEndAsAfterTheActionsEnd 56
    Recording.ThirtySecondsAtTwentyMetresPerSecond 54
    DriveFault.ReceiverSilentForTenSeconds 52
    Abuse.FloodOfIdenticalWritesBarelyGrowsTheLog 52
    Reconnect.RestartedUserInterfaceIsServedWithin35s 46
    DriveFault.LaserControllerGoesSilent 42
    DiagnosticPorts.ConsoleSettingsTablesAndDebugOutput 40
    Stranger.UserInterfaceBesideStrangersOnFortyAddresses 40
    DriveFault.GroundSensorBreaks 39
    CalibrationBlackBox.SimulatedStandardCalibratesChannelZero 39
    GpsSimBlackBox.RawRecordingAndCaptureReplay 38
    DriveFault.CameraGoneAndBack 38
    DiagnosticPorts.StatusPageStatusLogAndColourCoordinates 37
    Stranger.LongActionsHoldUpNoWrite 36
    Stranger.HeldMembersOfAnotherAddressRefuseNoWriteOfTheUser 36
    HandOverTable.RandomRequestsDuringAnActionEndAsInTheOrderAsked 33
    Video.CameraOverlayClockSettingAndConnection 35
    DriveFault.StickPulledAndPutBack 35
    RecordChanges.ANewIntervalIsNeverAheadOfTheRoadAndTheOdometerNeverGoesBack 32
    Lasers.SilentControllerIsNotHealthyAndDoesNotHeat 32
    CoreServices.StickIdentityAndSerialPortsOverTwoStarts 31
    Abuse.DelimiterThatBreaksFieldsIsRefusedAndEveryLineKeepsItsFieldCount 30
    Video.RecordingCommandFilesRolloverAndQuoting 29
    JsonPorts.HostileInputAndMisbehavingClients 29
    Lasers.ControllersOnTheLine 27
    GpsSimBlackBox.ASwitchOfSourceSetsTheClockOnlyFromTheNewSource 27
    GpsReceiver.SilentReceiverEndsTheSetUpWithinItsBoundAndNothingSpins 27
    Video.EndlessCameraRepliesStayWithinTheirDiagnosticFiles 26
    RecordChanges.EveryChangeHasItsRecordAndTheTranslatorsGetFilesThatExist 25
    Recording.PulledStickStopsTheRecordingAndKeepsWhatWasWritten 24
    GpsSimBlackBox.SyntheticSourceAndPlainReplayNames 24
    GpsReceiver.NoReceiverDeviceAtAll 24
    GpsReceiver.FactoryReceiverIsMovedToFastBaudConfiguredAndGivesTheClock 23
    GpsReceiver.DeadReckoningFromTheSettingsFile 23
    PreparedStick.LinksOnTheStickTakeNothingOutsideAndStopTheRecording 22
    OpticalHead.AnalogInputsFollowTheScene 22
    JsonPorts.RepliesWritesAndFraming 22
    Abuse.ReadOnlyStickStopsTheRecordingAndTheLogNamesTheLostLines 21
    PlotStream.RecordsStayWithTheFirstSendersHost 20
    Stranger.ManyNamesOfASlowActionHoldUpNoWrite 18
    DaemonPru.MissingProgramFilesStillReachReadyAndStop 18
    DaemonLife.SigtermStopsLikeQuitAndSecondInstanceIsRefused 18
    DaemonLife.QuitRunsTheOrderedShutdownAndTouchesNothingOfTheMachine 18
    Client.TextForANumberIsNotSentUnlessForced 18
    RecordChanges.FirmwarePackageNamesAreTakenAsTheyStand 17
    RecordingStartup.RoadSettingsAreReadAndTheWriterRuns 15
    DaemonPru.PruIsReadyAndStopsCleanlyOnQuit 14
    OpticalHead.PwmUnitsThatCannotBeMappedEndTheProcessWith255 8
    DaemonLife.RootPrefixMustNameASandbox 8
    DaemonLife.MissingDeviceEndsTheProcessWith255 8
    Client.HelpAndADaemonThatCannotBeReached 6
    RecordingStateMachine.TransitionsChecksAndMessages 21
    GpsThread.DriveWithAConfiguredReceiver 20
    LaserLine.FaultsArePostedOnceAndClearedOnce 12
    LogOnPreparedStick.NoWriterOfTheLogFollowsALink 9
    StickFiles.ALinkAtAnyDepthIsRefusedAndTheStickTakesNoMoreWrites 8
    LaserLine.PowerRequestsAreClampedSentOnceAndReadBack 7
    GpsSim.TheThreadGivesUpFramelessFilesWithoutTyingUpACoreOrTheSwitch 7
    Firmware.NamesWithBlanksAndShellCharactersUnpackExactlyThatFile 6
)
list(LENGTH vantorel_test_costs vantorel_test_costs_length)
math(EXPR vantorel_test_costs_last "${vantorel_test_costs_length} - 1")
foreach(i RANGE 0 ${vantorel_test_costs_last} 2)
  math(EXPR j "${i} + 1")
  list(GET vantorel_test_costs ${i} name)
  list(GET vantorel_test_costs ${j} cost)
  set_tests_properties(${name} PROPERTIES COST ${cost})
endforeach()
