import { createSlice } from '@reduxjs/toolkit';
import type { LockStatus } from '../bridge/records';
import { signout } from './authSlice';

export interface LocksSliceState {
  locks: Record<string, LockStatus>;
  isLoading: boolean;
}

const initialState: LocksSliceState = { locks: {}, isLoading: false };

const locksSlice = createSlice({
  name: 'locks',
  initialState,
  reducers: {},
  extraReducers: (builder) => {
    builder.addCase(signout.fulfilled, (state) => {
      state.locks = {};
    });
  },
});

export default locksSlice.reducer;
