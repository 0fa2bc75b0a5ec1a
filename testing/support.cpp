// Support code shared by the project's automated tests (fixtures for the simulated bench).
